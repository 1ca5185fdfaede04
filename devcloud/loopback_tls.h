#pragma once

#include <QtCore/QByteArray>

// A certificate authority made for one process, and a server certificate it
// signed for 127.0.0.1 and localhost. Nothing of it is stored by this type:
// the keys exist only in the process (the development cloud writes the
// authority's certificate out, so that a client can be told to trust it).
struct LoopbackTlsIdentity {
    QByteArray authorityCertificatePem;
    QByteArray serverCertificatePem;
    QByteArray serverPrivateKeyPem;

    // Made once per process (key generation is the slow part) and shared.
    static const LoopbackTlsIdentity &loopback();
};
