#include "services/cloud/client_package_metadata.h"

#include "core/product_version.h"

ClientPackageMetadata ClientPackageMetadata::current()
{
    // The version is the one the build was made as ("x.y.z+N"): the release
    // before the "+", the build number after it.
    const QString product = productVersion();
    const qsizetype plus = product.indexOf(QLatin1Char('+'));
    if (plus < 0)
        return {product, QString()};
    return {product.left(plus), product.mid(plus + 1)};
}
