/*
 * Adds up the recorded target sizes, partial ones included.
 */
#include "services/workspace/safe_delete_records.h"

qint64 SafeDeleteOperationRecord::totalSize() const
{
    qint64 total = 0;
    for (const SafeDeleteTargetRecord &target : targets)
        total += target.size;
    return total;
}
