// The bounded queue of texts towards one websocket.
#include "OV5sendQueue.h"

namespace ov5net {

// A whole tree first removes the newest waiting one, freeing its bytes; that removal stands even
// when the bound then refuses the new text.
bool TextQueue::Push(std::shared_ptr<const std::string> text, TextKind kind, std::size_t bound, bool frontWriting) {
    if (kind == TextKind::kWholeTree) DropWaitingWholeTree(frontWriting);
    if (m_Bytes + text->size() > bound) return false;
    m_Bytes += text->size();
    m_Texts.push_back({std::move(text), kind});
    return true;
}

void TextQueue::Pop() {
    m_Bytes -= m_Texts.front().text->size();
    m_Texts.pop_front();
}

void TextQueue::DropWaitingWholeTree(bool frontWriting) {
    // A front text being written is never removed: the scan from the back stops at index 1.
    const std::size_t first = frontWriting ? 1 : 0;
    for (std::size_t i = m_Texts.size(); i-- > first;) {
        if (m_Texts[i].kind != TextKind::kWholeTree) continue;
        std::size_t begin = i;
        // With [notice, tree, plain], begin moves from 1 to 0 and only [plain] is left.
        if (begin > first && m_Texts[begin - 1].kind == TextKind::kNotice) --begin;
        for (std::size_t j = begin; j <= i; ++j) m_Bytes -= m_Texts[j].text->size();
        m_Texts.erase(m_Texts.begin() + static_cast<std::ptrdiff_t>(begin),
                      m_Texts.begin() + static_cast<std::ptrdiff_t>(i + 1));
        return;
    }
}

}  // namespace ov5net
