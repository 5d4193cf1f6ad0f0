#include "OV5slicedText.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "OV5config.h"
#include "OV5numberedCollection.h"
#include "jsJson.h"

namespace {

// Long enough for a waiting thread to be woken and take the mutex.
constexpr std::chrono::microseconds kPause{100};

// Grows the buffer while the mutex is free, so that no slice has to: a text
// of tens of MB copied to its new place (and the new pages faulted in) under
// the mutex held it for as many milliseconds. A quarter of the capacity left
// is more than any slice writes.
void MakeRoom(jsStringBuffer& buffer, bool fresh) {
    const unsigned capacity = buffer.Capacity();
    if (buffer.Free() < capacity / 4) buffer.IncreaseSize(capacity);
    if (!fresh && buffer.Capacity() == capacity) return;
    std::memset(buffer.Data() + buffer.Length() + 1, 0, buffer.Free());
}

// The layout is the one jsObject::GetJson writes with indent 1 at the root:
// one member per line, each level one blank further in.
class SlicedWriter {
public:
    SlicedWriter(OV5config& config, jsStringBuffer& buffer, std::chrono::microseconds slice,
                 const std::function<bool()>& giveUp)
        : m_Config(config), m_Buffer(buffer), m_Slice(slice), m_GiveUp(giveUp), m_Lock(config.ConfigMutex()) {}

    bool GaveUp() const { return m_GaveUp; }
    // The hold that ends now, kept when it is the longest so far.
    void NoteHold() {
        const auto held =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m_SliceStart);
        if (held > m_LongestHold) m_LongestHold = held;
    }
    std::chrono::microseconds LongestHold() const { return m_LongestHold; }

    // False when a slice cannot go on where the previous one stopped.
    bool Write() {
        m_SliceStart = Clock::now();
        m_Generation = m_Config.TreeGeneration();
        m_Buffer.Clear();
        m_Buffer.AddString("{\r\n", 3);
        if (!WriteChildren(&m_Config, 1)) return false;
        m_Buffer += '}';
        return true;
    }

private:
    using Clock = std::chrono::steady_clock;

    bool SliceUsed() const { return Clock::now() - m_SliceStart >= m_Slice; }

    // False when the text is given up, or when the tree was made anew
    // meanwhile: what is written so far belongs to another configuration.
    bool Pause() {
        NoteHold();
        m_Lock.unlock();
        const auto paused = Clock::now();
        MakeRoom(m_Buffer, false);
        std::this_thread::sleep_until(std::max(paused + kPause, Clock::now()));
        if (m_GiveUp && m_GiveUp()) {
            m_GaveUp = true;
            return false;
        }
        m_Lock.lock();
        m_SliceStart = Clock::now();
        return m_Config.TreeGeneration() == m_Generation;
    }

    static jsObject* ChildWithKey(jsObject* parent, const std::string& key) {
        jsObject* child = parent->GetFirstChild();
        while (child != nullptr && key != child->GetKey()) child = child->GetNext();
        return child;
    }

    // As jsObject::GetJsonChildren writes the children of the root (indent 1)
    // or of a numbered collection below it (indent 2), with a pause after any
    // child that used up the slice.
    bool WriteChildren(jsObject* parent, int indent) {
        const std::string parentKey = parent == &m_Config ? std::string() : std::string(parent->GetKey());
        bool written = false;
        for (jsObject* child = parent->GetFirstChild(); child != nullptr;) {
            if (child->SelectForJson(kMaskAll, false, false)) {
                if (written) m_Buffer.AddString(",\r\n", 3);
                written = true;
                if (!WriteChild(child, indent + 1)) return false;
            }
            jsObject* next = child->GetNext();
            if (next == nullptr || !SliceUsed()) {
                child = next;
                continue;
            }
            // Members come and go while the mutex is free: go on after the
            // one written last, found again by its key.
            const std::string key = child->GetKey();
            if (!Pause()) return false;
            parent = parentKey.empty() ? &m_Config : m_Config.FindChildByKey(parentKey.c_str());
            if (parent->IsEmpty()) return false;
            child = ChildWithKey(parent, key);
            if (child == nullptr) return false;
            child = child->GetNext();
        }
        if (written) m_Buffer.AddString("\r\n", 2);
        m_Buffer.append(static_cast<unsigned>(indent - 1), ' ');
        return true;
    }

    bool WriteChild(jsObject* child, int indent) {
        if (child->IsUnassigned() || child->IsDeleted()) {
            child->AppendKey(m_Buffer);
            m_Buffer += child->IsUnassigned() ? child->GetUndefinedValue() : child->GetNullValue();
            return true;
        }
        // As jsObject::GetJson writes a collection, its members a few per slice.
        if (indent == 2 && dynamic_cast<OV5numberedCollection*>(child) != nullptr) {
            m_Buffer += ' ';
            child->AppendKey(m_Buffer);
            m_Buffer.AddString("{\r\n", 3);
            if (!WriteChildren(child, indent)) return false;
            m_Buffer += '}';
            return true;
        }
        child->GetJson(m_Buffer, indent, false, false, kMaskAll, -1);
        return true;
    }

    OV5config& m_Config;
    jsStringBuffer& m_Buffer;
    std::chrono::microseconds m_Slice;
    const std::function<bool()>& m_GiveUp;
    bool m_GaveUp = false;
    std::unique_lock<std::mutex> m_Lock;
    Clock::time_point m_SliceStart;
    uint64_t m_Generation = 0;
    std::chrono::microseconds m_LongestHold{0};
};

}  // namespace

bool ConfigTextInSlices(OV5config& config, jsStringBuffer& buffer, std::chrono::microseconds slice,
                        const std::function<bool()>& giveUp, std::chrono::microseconds* longestHold) {
    buffer.Clear();
    MakeRoom(buffer, true);
    {
        SlicedWriter writer(config, buffer, slice, giveUp);
        const bool written = writer.Write();
        writer.NoteHold();  // the last slice, released as the writer goes
        if (longestHold != nullptr) *longestHold = writer.LongestHold();
        if (written) return true;
        if (writer.GaveUp()) return false;
    }
    const auto start = std::chrono::steady_clock::now();
    config.ConfigString(buffer, false, false, kMaskAll, nullptr);
    if (longestHold != nullptr)
        *longestHold =
            std::max(*longestHold,
                     std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
    return true;
}
