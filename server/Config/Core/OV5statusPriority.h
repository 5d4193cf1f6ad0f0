#pragma once
// Channel statuses ranked by priority: a user shows the most urgent status of
// its channels, a group or room the most urgent of its members.

// The order of channel statuses by priority ("StatusPriorityList", rising).
class OV5configStatusColorPriority {
public:
    static constexpr int kCount = 13;
    // 9 ranks below 8 on purpose.
    static constexpr int StatusPriorityList[kCount] = {1, 2, 3, 4, 5, 6, 9, 8, 10, 11, 12, 13, 14};
    // The position of `status` in the list, -1 for a status that is not in it.
    static int GetPriority(int status);
};

// Position of a channel status in the status priority list (0..12, rising
// priority); -1 for a status that is not in the list.
int OV5statusPriority(int status);
