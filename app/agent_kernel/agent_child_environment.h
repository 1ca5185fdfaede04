#pragma once

#include "core/environment.h"

#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>

// Whether the variable is one of the application's own that carries a
// credential: any KELVRA_ or TOVIRA_ variable whose name speaks of a token,
// key, secret, password, ticket, cookie or lease (the worker token and the
// headless sign-in token among them). Names compare without regard to case.
bool isSecretBearingVariable(const QString &name);

// The environment an agent program is started with, given the one it would
// inherit: the same without the secret-bearing variables, which neither the
// agent nor anything it runs may see. Every agent launcher passes its child's
// environment through here.
EnvironmentMap withoutSecretVariables(EnvironmentMap environment);

// The environment of a helper program the application runs (reg.exe, the
// Codex version probe): this process's, without the secret-bearing
// variables.
QProcessEnvironment helperProcessEnvironment();
