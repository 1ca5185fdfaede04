/*
 * Builds the stack, puts the cipher's key in its store and hands out the AuthService context.
 */
#include "support/account_stack.h"

#include "core/text.h"

AccountStack::AccountStack()
    : AccountStack(QString())
{
}

// cloud is declared before cloudUrl, and devices after both, so each is ready when used.
AccountStack::AccountStack(const QString &url)
    : cloudUrl(url.isEmpty() ? cloud.url() : url)
{
    // A fixed key: what one test seals, another stack can open.
    const QByteArray key(32, 'k');
    cipherKeys.setValues(
        {{QString::fromLatin1(LocalCacheCipher::kKeyName), QString::fromLatin1(base64UrlEncode(key))}});
}

AuthServiceContext AccountStack::authContext()
{
    AuthServiceContext context{credentials, preferences, devices, sessionCache, snapshots};
    context.clock = &clock;
    return context;
}
