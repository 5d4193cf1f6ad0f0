/*
 * Ranks a channel status by its position in the fixed priority list; -1 when unlisted.
 */
#include "OV5statusPriority.h"

int OV5configStatusColorPriority::GetPriority(int status) {
    for (int position = 0; position < kCount; ++position)
        if (StatusPriorityList[position] == status) return position;
    return -1;
}

int OV5statusPriority(int status) { return OV5configStatusColorPriority::GetPriority(status); }
