/*
 * Strips the application's own secret variables from an environment before a child process gets
 * it.
 */
#include "agent_kernel/agent_child_environment.h"

#include <QtCore/QRegularExpression>

bool isSecretBearingVariable(const QString &name)
{
    // Case does not matter, and the word may stand inside the name: "tovira_api_token_2" matches,
    // "API_TOKEN" lacks the prefix and stays.
    static const QRegularExpression pattern(
        QStringLiteral("^(?:KELVRA|TOVIRA)_\\w*(?:TOKEN|KEY|SECRET|PASSWORD|TICKET|COOKIE|LEASE)\\w*$"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern.match(name).hasMatch();
}

EnvironmentMap withoutSecretVariables(EnvironmentMap environment)
{
    for (auto it = environment.begin(); it != environment.end();) {
        // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
        if (isSecretBearingVariable(it.key()))
            it = environment.erase(it);
        else
            ++it;
    }
    return environment;
}

QProcessEnvironment helperProcessEnvironment()
{
    QProcessEnvironment environment;
    const EnvironmentMap variables = withoutSecretVariables(currentEnvironment());
    for (auto it = variables.cbegin(); it != variables.cend(); ++it)
        environment.insert(it.key(), it.value());
    return environment;
}
