#pragma once

#include <QtCore/QByteArray>

// A certificate authority made for one test run, and a server certificate it
// signed for 127.0.0.1 and localhost. Nothing of it is stored anywhere: the
// keys exist only in the test process.
struct TestTlsIdentity {
    QByteArray authorityCertificatePem;
    QByteArray serverCertificatePem;
    QByteArray serverPrivateKeyPem;

    // Made once per process (key generation is the slow part) and shared.
    static const TestTlsIdentity &loopback();
};
