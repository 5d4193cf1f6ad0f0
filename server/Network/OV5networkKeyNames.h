#pragma once
// "Network/keyNames": which key each identifier that a device reported stands
// for, as the server learned it when it programmed the key (OV5keyNames).
// Kept with the configuration, so that units and beltpacks that name one key
// differently still agree after a restart or a load: an object of reported
// identifiers to the server's names of the keys, 32 hexadecimal digits each,
// the oldest learned first, e.g. {"A1A1...A1":"5F3C...09"}. It holds no key
// material: the identifiers are what the devices show anyway, the names
// one-way digests. Only the server's own learning, a loaded file and the
// master a slave follows write it; a front end cannot.
#include <optional>
#include <rapidjson/fwd.h>

#include "OV5keyNames.h"
#include "jsObject.h"

extern const char* const _jsTYPE_OV5networkKeyNames;

class OV5networkKeyNames : public jsObject {
public:
    using Id = OV5keyNames::Id;

    OV5networkKeyNames();
    ~OV5networkKeyNames() override;

    // A device reported `reported` for the key the server calls `name`; the
    // configuration counts as changed when that is news.
    void Learn(const Id& reported, const Id& name);
    std::optional<Id> Find(const Id& reported) const { return m_Names.Find(reported); }
    const OV5keyNames& Names() const { return m_Names; }

    // Written only once something was learned: a file from before it loads
    // and saves back as it was.
    unsigned GetMask() override;
    void UpdateFromJson(const rapidjson::Value& json) override;
    // A fixed part of the registry, held by pointer: a master whose whole
    // tree does not list it (an older version) leaves it empty, not gone.
    void Delete() override;
    bool GetJsonChildren(jsStringBuffer& buffer, int indent, bool changedOnly, bool clearChanged, unsigned mask,
                         int depth) override;

private:
    OV5keyNames m_Names;
};

jsDECLARE_TYPE(OV5networkKeyNames);
