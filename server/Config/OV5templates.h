#pragma once
// Named front-end templates with free-form content. The server numbers them,
// keeps their names unique and lists their content for the live tree view.
#include "OV5collection.h"

class jsString;
class jsStringBuffer;
class OV5templateItems;

extern const char* const _jsTYPE_OV5templates;
extern const char* const _jsTYPE_OV5template;
extern const char* const _jsTYPE_OV5templateItems;

// "items" of a template: written as the array of its content objects,
// "template-<key>" each.
class OV5templateItems : public jsObject {
public:
    OV5templateItems();
    ~OV5templateItems() override;
    bool IsArray() override;
    bool GetJsonChildren(jsStringBuffer& buffer, int indent, bool changedOnly, bool clearChanged, unsigned mask,
                         int depth) override;
};

// One template, keyed by its number. Fixed children "myId", "Name", "badge"
// and "items", then the content: objects, and identifier lists made from arrays.
class OV5template : public OV5document {
public:
    explicit OV5template(const char* key, jsObject* parent = nullptr);
    ~OV5template() override;

    // An empty name becomes "Template".
    void OnChanged(jsObject* origin) override;

    // Writes the quoted "template-<key>" texts of the content objects, separated
    // by commas; true when at least one was written.
    bool GetItems(jsStringBuffer& buffer);

protected:
    // "myId", "Name", "badge" and "items".
    bool IsFixedChild(const jsObject* child) const override;
    // Objects and identifier lists (from arrays) replace what is there; null deletes.
    void UpdateContent(const char* name, const rapidjson::Value& value, jsObject* existing) override;
    // The items list changes with every member.
    void MemberApplied() override;

private:
    void ReplaceWithObject(const char* name, const rapidjson::Value& value);
    void ReplaceWithIdList(const char* name, const rapidjson::Value& value);

    jsObject* m_Badge;
    OV5templateItems* m_Items;
};

class OV5templates : public OV5documentCollection {
public:
    explicit OV5templates(jsObject* parent = nullptr);
    ~OV5templates() override;

    jsObject* NewMember(const char* key) override { return new OV5template(key); }

    // Keeps template names unique, then marks the file changed as every document collection does.
    void OnChanged(jsObject* origin) override;

private:
    void MakeNameUnique(OV5template* changed);
};

jsDECLARE_TYPE(OV5template);
