/*
 * Implements the templates collection and its documents. Each template holds fixed children (its
 * number, name, badge and an "items" node) followed by the content the front end sends: an object
 * replaces the old one whole, an array becomes a list of identifiers, and null deletes. The
 * "items" node writes no children of its own but asks its template for the list of content keys,
 * and MemberApplied marks it changed after each member. The collection checks every name change
 * and appends the template's key to a name that another template already has.
 */
#include "OV5templates.h"

#include <rapidjson/document.h>

#include <climits>
#include <cstring>
#include <string>

#include "OV5configContext.h"
#include "OV5id.h"
#include "OV5storedText.h"
#include "jsJson.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5templates = "OV5templates";
const char* const _jsTYPE_OV5template = "OV5template";
const char* const _jsTYPE_OV5templateItems = "OV5templateItems";

namespace {

const char* const kDefaultTemplateName = "Template";

}  // namespace

// ---------------------------------------------------------------------------
// OV5templateItems

OV5templateItems::OV5templateItems() : jsObject("items", nullptr, _jsTYPE_OV5templateItems) { SetMask(4); }

OV5templateItems::~OV5templateItems() = default;

bool OV5templateItems::IsArray() { return true; }

bool OV5templateItems::GetJsonChildren(jsStringBuffer& buffer, int, bool, bool, unsigned, int) {
    // The list comes from the parent template; nothing is written when the parent is not an
    // OV5template. False is returned either way.
    if (OV5template* owner = jsCast<OV5template>(m_Parent)) owner->GetItems(buffer);
    return false;
}

// ---------------------------------------------------------------------------
// OV5template

OV5template::OV5template(const char* key, jsObject* /*parent*/) : OV5document(key, _jsTYPE_OV5template) {
    m_Name->SetMask(5);
    m_Badge = AddChild(new jsValue("badge", this, nullptr, 0, INT_MAX));
    m_Badge->SetMask(4);
    // The badge is kept out of the configuration file.
    m_Badge->SetFileRelevant(false);
    m_Items = AddChild(new OV5templateItems());
}

OV5template::~OV5template() = default;

bool OV5template::IsFixedChild(const jsObject* child) const {
    return child == m_MyId || child == m_Name || child == m_Badge || child == m_Items;
}

void OV5template::OnChanged(jsObject* origin) {
    // Unlike a dashboard, a template refills its name only on a change of the name itself.
    if (origin == m_Name && m_Name->Text().empty()) m_Name->SetString(kDefaultTemplateName);
}

void OV5template::ReplaceWithObject(const char* name, const rapidjson::Value& value) {
    // Content objects are replaced as a whole, never merged.
    if (jsObject* existing = FindDirectChild(this, name)) delete RemoveChild(existing);
    jsObject* content = AddChild(new jsObject(name, this));
    content->CreateFromJson(value);
}

void OV5template::ReplaceWithIdList(const char* name, const rapidjson::Value& value) {
    if (jsObject* existing = FindDirectChild(this, name)) delete RemoveChild(existing);
    jsArray* list = AddChild(new jsArray(name, this));
    // Positions count only object elements, so [{...}, 5, {...}] makes entries "0" and "1".
    int position = 0;
    for (const rapidjson::Value& element : value.GetArray()) {
        if (!element.IsObject()) continue;  // takes no position
        // Each identifier starts as kIdNoneGroupUser and is then updated from its element.
        OV5id* id = list->AddChild(new OV5id(std::to_string(position).c_str(), list, kIdNoneGroupUser));
        id->UpdateFromJson(element);
        ++position;
    }
}

void OV5template::UpdateContent(const char* name, const rapidjson::Value& value, jsObject* existing) {
    // Strings, numbers and booleans are ignored, and null without an existing member does nothing.
    if (value.IsObject())
        ReplaceWithObject(name, value);
    else if (value.IsArray())
        ReplaceWithIdList(name, value);
    else if (value.IsNull() && existing != nullptr)
        existing->Delete();
}

void OV5template::MemberApplied() {
    // The items node is marked changed along with the template, so its content list is written
    // again with the template's change.
    m_Items->Changed(m_Items, 0);
    Changed(this, 0);
}

bool OV5template::GetItems(jsStringBuffer& buffer) {
    // Items share one line whatever the indentation of the text around them.
    jsonArrayWriter list(buffer, 0, false);
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        // A content object deleted a moment ago is already gone for the clients.
        if (child->GetTypeName() != _jsTYPE_jsObject || child->IsDeleted()) continue;
        // Example: content named layout is listed as "template-layout".
        list.Next() += "\"template-";
        buffer.AddKey(child->Key());
        buffer += '"';
    }
    return list.Close();
}

// ---------------------------------------------------------------------------
// OV5templates

OV5templates::OV5templates(jsObject* /*parent*/)
    : OV5documentCollection("Templates", _jsTYPE_OV5templates, _jsTYPE_OV5template, true) {}

OV5templates::~OV5templates() = default;

void OV5templates::OnChanged(jsObject* origin) {
    // A null origin is ignored and does not reach the base handler either.
    if (origin == nullptr) return;
    jsObject* owner = origin->GetParent();
    OV5template* renamed = jsCast<OV5template>(owner);
    // Only a "Name" whose parent is a template directly in this collection is checked. Every
    // change, checked or not, then goes to the base handler.
    if (std::strcmp(origin->GetKey(), "Name") == 0 && renamed != nullptr && renamed->GetParent() == this)
        MakeNameUnique(renamed);
    OV5documentCollection::OnChanged(origin);
}

void OV5templates::MakeNameUnique(OV5template* changed) {
    // The first other live template with the same stored name decides. Example: if template 3 is
    // renamed to Mix while another template is already Mix, template 3 becomes "Mix 3".
    const std::string& name = changed->Name()->Text();
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        const OV5template* other = jsCast<OV5template>(child);
        // Deleted templates and children of other types do not count as clashes.
        if (other == nullptr || other == changed || other->IsDeleted()) continue;
        if (other->Name()->Text() != name) continue;
        // Setting the name is a new change: the new name is checked again.
        const std::string unique = OV5unescapeStoredText(name) + " " + changed->GetKey();
        changed->Name()->SetString(unique.c_str());
        // Only one clash is handled here; the SetString change comes back through OnChanged, which
        // checks the new name.
        return;
    }
}
