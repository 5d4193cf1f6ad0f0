#include "OV5slicedText.h"

#include <mutex>
#include <string>
#include <thread>

#include "OV5config.h"
#include "OV5numberedCollection.h"
#include "jsJson.h"

namespace {

// Long enough for a waiting thread to be woken and take the mutex.
constexpr std::chrono::microseconds kPause{100};

// The layout is the one jsObject::GetJson writes with indent 1 at the root:
// one member per line, each level one blank further in.
class SlicedWriter {
public:
    SlicedWriter(OV5config& config, jsStringBuffer& buffer, std::chrono::microseconds slice)
        : m_Config(config), m_Buffer(buffer), m_Slice(slice), m_Lock(config.ConfigMutex()) {}

    // False when a slice cannot go on where the previous one stopped.
    bool Write() {
        m_SliceStart = Clock::now();
        m_Buffer.Clear();
        m_Buffer.AddString("{\r\n", 3);
        bool written = false;
        for (jsObject* member = m_Config.GetFirstChild(); member != nullptr;) {
            if (member->SelectForJson(kMaskAll, false, false)) {
                if (written) m_Buffer.AddString(",\r\n", 3);
                written = true;
                OV5numberedCollection* collection = dynamic_cast<OV5numberedCollection*>(member);
                if (collection != nullptr && !member->IsUnassigned() && !member->IsDeleted()) {
                    if (!WriteCollection(collection)) return false;
                } else {
                    WriteNode(member, 2);
                }
            }
            jsObject* next = member->GetNext();
            if (next == nullptr || !SliceUsed()) {
                member = next;
                continue;
            }
            // The top-level members are the root's own and stay.
            const std::string key = next->GetKey();
            Pause();
            member = m_Config.GetFirstChild();
            while (member != nullptr && key != member->GetKey()) member = member->GetNext();
            if (member == nullptr) return false;
        }
        if (written) m_Buffer.AddString("\r\n", 2);
        m_Buffer += '}';
        return true;
    }

private:
    using Clock = std::chrono::steady_clock;

    bool SliceUsed() const { return Clock::now() - m_SliceStart >= m_Slice; }

    void Pause() {
        m_Lock.unlock();
        std::this_thread::sleep_for(kPause);
        m_Lock.lock();
        m_SliceStart = Clock::now();
    }

    // As jsObject::GetJsonChildren writes one child.
    void WriteNode(jsObject* node, int indent) {
        if (node->IsUnassigned() || node->IsDeleted()) {
            node->AppendKey(m_Buffer);
            m_Buffer += node->IsUnassigned() ? node->GetUndefinedValue() : node->GetNullValue();
        } else {
            node->GetJson(m_Buffer, indent, false, false, kMaskAll, -1);
        }
    }

    // As jsObject::GetJson writes the collection at indent 2, a few members
    // per slice.
    bool WriteCollection(jsObject* collection) {
        m_Buffer += ' ';
        collection->AppendKey(m_Buffer);
        m_Buffer.AddString("{\r\n", 3);
        const std::string collectionKey = collection->GetKey();
        bool written = false;
        for (jsObject* child = collection->GetFirstChild(); child != nullptr;) {
            if (child->SelectForJson(kMaskAll, false, false)) {
                if (written) m_Buffer.AddString(",\r\n", 3);
                written = true;
                WriteNode(child, 3);
            }
            jsObject* next = child->GetNext();
            if (next == nullptr || !SliceUsed()) {
                child = next;
                continue;
            }
            // Members come and go while the mutex is free: go on after the
            // one written last, found again by its key.
            const std::string key = child->GetKey();
            Pause();
            collection = m_Config.FindChildByKey(collectionKey.c_str());
            if (collection->IsEmpty()) return false;
            jsObject* last = collection->GetFirstChild();
            while (last != nullptr && key != last->GetKey()) last = last->GetNext();
            if (last == nullptr) return false;
            child = last->GetNext();
        }
        if (written) m_Buffer.AddString("\r\n", 2);
        m_Buffer += ' ';
        m_Buffer += '}';
        return true;
    }

    OV5config& m_Config;
    jsStringBuffer& m_Buffer;
    std::chrono::microseconds m_Slice;
    std::unique_lock<std::mutex> m_Lock;
    Clock::time_point m_SliceStart;
};

}  // namespace

void ConfigTextInSlices(OV5config& config, jsStringBuffer& buffer, std::chrono::microseconds slice) {
    {
        SlicedWriter writer(config, buffer, slice);
        if (writer.Write()) return;
    }
    config.ConfigString(buffer, false, false, kMaskAll, nullptr);
}
