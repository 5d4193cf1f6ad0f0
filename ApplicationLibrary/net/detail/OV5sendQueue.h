#pragma once
// The texts waiting to be written to one websocket, under a bound in bytes.
// Internal to ov5net.
#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "OV5transport.h"

namespace ov5net {

// The first text may be in the middle of being written.
class TextQueue {
public:
    // Appends the text; false, leaving the queue as it was but for an
    // obsolete whole tree, when that would take the queue past `bound` bytes.
    bool Push(std::shared_ptr<const std::string> text, TextKind kind, std::size_t bound, bool frontWriting);
    bool Empty() const { return m_Texts.empty(); }
    const std::string& Front() const { return *m_Texts.front().text; }
    void Pop();

private:
    // A newer whole tree makes a waiting one obsolete: it leaves the queue
    // with the notice that announced it. The text being written stays.
    void DropWaitingWholeTree(bool frontWriting);

    struct Queued {
        std::shared_ptr<const std::string> text;
        TextKind kind;
    };
    std::deque<Queued> m_Texts;
    std::size_t m_Bytes = 0;
};

}  // namespace ov5net
