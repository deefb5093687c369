/*
 * Holds names in three collections, one for each kind, and tests a name against them in turn.
 * Entries are stored only in the form normalize gives, through add or through addEntry, which
 * parses the prefix first. Since matches compares the text as it comes, its caller must pass a
 * name already in that form.
 */
#include "DomainList.h"

namespace vantrel
{
    std::string DomainList::normalize(std::string_view name)
    {
        if (!name.empty() && name.back() == '.') {
            name.remove_suffix(1);
        }
        if (name.empty() || name.size() > 253) {
            return {};
        }
        std::string lower(name);
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') {
                // Only ASCII letters are folded, whatever the locale: "Example.COM." becomes
                // "example.com". A byte outside the accepted set empties the whole result, so
                // international names must come in their ASCII form.
                c = char(c - 'A' + 'a');
            } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) {
                return {};
            }
        }
        return lower;
    }

    void DomainList::add(Kind kind, std::string_view value)
    {
        std::string name = normalize(value);
        // An unusable value is dropped silently here; addEntry runs the same test beforehand so
        // that it can report false.
        if (name.empty()) {
            return;
        }
        switch (kind) {
        case Kind::full:
            m_full.insert(std::move(name));
            break;
        case Kind::domain:
            m_domains.insert(std::move(name));
            break;
        case Kind::keyword:
            // Unlike the two sets, the list keeps duplicates, and size() counts them.
            m_keywords.push_back(std::move(name));
            break;
        }
    }

    bool DomainList::addEntry(std::string_view entry)
    {
        Kind kind = Kind::domain;
        const auto colon = entry.find(':');
        if (colon != std::string_view::npos) {
            const std::string_view prefix = entry.substr(0, colon);
            if (prefix == "full") {
                kind = Kind::full;
            } else if (prefix == "domain") {
                kind = Kind::domain;
            } else if (prefix == "keyword") {
                kind = Kind::keyword;
            } else {
                return false;
            }
            // Only the first colon splits the entry. In "full:a:b" the rest is "a:b", which
            // normalize refuses.
            entry.remove_prefix(colon + 1);
        }
        if (normalize(entry).empty()) {
            return false;
        }
        add(kind, entry);
        return true;
    }

    bool DomainList::matches(std::string_view name) const
    {
        if (name.empty()) {
            return false;
        }
        if (!m_full.empty() && m_full.contains(name)) {
            return true;
        }
        if (!m_domains.empty()) {
            // The name itself, then each name above it: a.b.example.com, b.example.com, ..., com.
            for (std::string_view suffix = name;;) {
                if (m_domains.contains(suffix)) {
                    return true;
                }
                const auto dot = suffix.find('.');
                if (dot == std::string_view::npos) {
                    break;
                }
                // Cutting just after a dot keeps "notexample.com" from matching "example.com".
                suffix.remove_prefix(dot + 1);
            }
        }
        for (const std::string& keyword : m_keywords) {
            // A keyword may match across a dot, as "e.c" does in "example.com". Each keyword costs
            // a search, so this comes after the set lookups.
            if (name.find(keyword) != std::string_view::npos) {
                return true;
            }
        }
        return false;
    }
}
