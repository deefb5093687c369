#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vantrel
{
    // Names in the forms routing rules and domain lists use: "full:" the name alone, "domain:" the
    // name and every name under it, "keyword:" any name that contains the word; a bare name means
    // "domain:". Matching is by lower-case name without a trailing dot.
    class DomainList final
    {
    public:
        enum class Kind
        {
            full,
            domain,
            keyword
        };

        void add(Kind kind, std::string_view value);
        // One entry as written in a rule or a list source; false when it is not one of the forms
        // above (a regular expression, an empty name).
        bool addEntry(std::string_view entry);
        bool matches(std::string_view name) const;
        bool empty() const { return m_full.empty() && m_domains.empty() && m_keywords.empty(); }
        std::size_t size() const { return m_full.size() + m_domains.size() + m_keywords.size(); }

        // The form rules match: lower case, no trailing dot; empty when it is no host name.
        static std::string normalize(std::string_view name);

    private:
        // Looked up by a view of the name: a lookup per connection allocates nothing.
        struct Hash
        {
            using is_transparent = void;
            std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
        };
        using Set = std::unordered_set<std::string, Hash, std::equal_to<>>;

        Set m_full;
        Set m_domains;
        std::vector<std::string> m_keywords;
    };
}
