#pragma once

#include "DomainList.h"

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::geosite
{
    // site.dat in the domain-list format other clients use: a protobuf GeoSiteList of
    // GeoSite{country_code = 1, repeated Domain domain = 2}, Domain{type = 1, value = 2}, the type
    // 0 a keyword, 1 a regular expression, 2 a domain and its subdomains, 3 a full name. Read by
    // hand: four fields do not need a protobuf library linked into the static core.
    struct Entry
    {
        DomainList::Kind kind = DomainList::Kind::domain;
        std::string value;
        bool operator==(const Entry&) const = default;
    };
    using Category = std::pair<std::string, std::vector<Entry>>;

    // The categories named in wanted (lower case) found in data, by lower-case code. False, with
    // a reason, when data is not such a list; regular expressions are passed over.
    bool read(std::string_view data, const std::set<std::string>& wanted, std::map<std::string, DomainList>& found,
        std::string& error);

    std::string write(const std::vector<Category>& categories);

    // A list's plain text source: one entry a line (domain:, full:, keyword:, or a bare name for
    // domain:), blank lines and lines from '#' ignored. False, naming the line, on anything else.
    bool parseSource(std::string_view text, std::vector<Entry>& entries, std::string& error);
}
