/*
 * Reads and writes categories of domain names in protobuf's wire format, and parses their plain
 * text source. Reader walks the fields of one message; since a nested message is just a
 * length-delimited value, read() runs one Reader over the list, others over each category and, for
 * wanted categories, another over each domain. write() builds the same nesting from the inside
 * out, because a message's length precedes its bytes. parseSource() produces the entries that a
 * Category given to write() is made of.
 */
#include "GeoSite.h"

#include <cstdint>

namespace vantrel::geosite
{
    namespace
    {
        // The low three bits of a field's key. Values not listed here make next() fail, since the
        // length of such a field is unknown and nothing after it could be found.
        enum Wire : std::uint32_t
        {
            varint = 0,
            fixed64 = 1,
            bytes = 2,
            fixed32 = 5
        };

        // One protobuf message's fields, in order.
        class Reader
        {
        public:
            // Only a view is held, and the values handed out point into it, so the underlying data
            // must outlive both.
            explicit Reader(std::string_view data)
                : m_data(data)
            {
            }

            bool atEnd() const { return m_at == m_data.size(); }
            bool failed() const { return m_failed; }

            // The next field's number and wire type; a length-delimited value in `value`, a
            // varint in `number`. False at the end or on a malformed field.
            bool next(std::uint32_t& field, std::uint32_t& wire, std::string_view& value, std::uint64_t& number)
            {
                // A failure is permanent. As the end and an error both return false, callers loop
                // until false and then ask failed().
                if (atEnd() || m_failed) {
                    return false;
                }
                std::uint64_t key = 0;
                // The key is the field number shifted left by 3, plus the wire type: 0x0a is field
                // 1 with type 2. Protobuf field numbers run from 1 to 2^29 - 1.
                if (!readVarint(key) || key >> 3 == 0 || key >> 3 > 0x1fffffff) {
                    return fail();
                }
                field = std::uint32_t(key >> 3);
                wire = std::uint32_t(key & 7);
                switch (wire) {
                case varint:
                    return readVarint(number) || fail();
                case fixed64:
                    // Fixed-width values are stepped over without being delivered; value and
                    // number keep their earlier contents, so callers must check wire before using
                    // either.
                    return skip(8);
                case fixed32:
                    return skip(4);
                case bytes: {
                    std::uint64_t length = 0;
                    // m_at never passes the end, so the subtraction cannot wrap. The length is
                    // compared as 64 bits, before it is narrowed.
                    if (!readVarint(length) || length > m_data.size() - m_at) {
                        return fail();
                    }
                    value = m_data.substr(m_at, std::size_t(length));
                    m_at += std::size_t(length);
                    return true;
                }
                default:
                    return fail();
                }
            }

        private:
            bool fail()
            {
                m_failed = true;
                return false;
            }

            bool skip(std::size_t n)
            {
                if (n > m_data.size() - m_at) {
                    return fail();
                }
                m_at += n;
                return true;
            }

            bool readVarint(std::uint64_t& out)
            {
                out = 0;
                // Seven bits a byte, lowest group first, with the top bit set on all but the last:
                // 0xac 0x02 is 0x2c + (2 << 7) = 300. Data that ends early, or a tenth byte that
                // still announces another, returns false.
                for (int shift = 0; shift < 64 && m_at < m_data.size(); shift += 7) {
                    const auto byte = std::uint8_t(m_data[m_at++]);
                    out |= std::uint64_t(byte & 0x7f) << shift;
                    if (!(byte & 0x80)) {
                        return true;
                    }
                }
                return false;
            }

            std::string_view m_data;
            std::size_t m_at = 0;
            bool m_failed = false;
        };

        std::string lower(std::string_view text)
        {
            // ASCII letters only, independent of the locale; other bytes stay as they are.
            std::string out(text);
            for (char& c : out) {
                if (c >= 'A' && c <= 'Z') {
                    c = char(c - 'A' + 'a');
                }
            }
            return out;
        }

        // The code of one GeoSite, wherever the field lies in it.
        bool categoryCode(std::string_view site, std::string& code)
        {
            Reader reader(site);
            std::uint32_t field = 0, wire = 0;
            std::string_view value;
            std::uint64_t number = 0;
            // The loop goes on after a match: a repeated field's last value wins, as protobuf has
            // it, and damage further along is still noticed. Without the field, code stays as the
            // caller passed it.
            while (reader.next(field, wire, value, number)) {
                if (field == 1 && wire == bytes) {
                    code = lower(value);
                }
            }
            return !reader.failed();
        }

        bool readDomains(std::string_view site, DomainList& list)
        {
            Reader reader(site);
            std::uint32_t field = 0, wire = 0;
            std::string_view value;
            std::uint64_t number = 0;
            while (reader.next(field, wire, value, number)) {
                if (field != 2 || wire != bytes) {
                    continue;
                }
                Reader domain(value);
                // Type and name may come in either order, so both are gathered before the entry is
                // added. Protobuf may omit a field holding its default, so a missing type means 0,
                // a keyword.
                std::uint64_t type = 0;
                std::string_view name;
                std::uint32_t f = 0, w = 0;
                std::string_view v;
                std::uint64_t n = 0;
                while (domain.next(f, w, v, n)) {
                    if (f == 1 && w == varint) {
                        type = n;
                    } else if (f == 2 && w == bytes) {
                        name = v;
                    }
                }
                if (domain.failed()) {
                    // Names added before the damage stay in the list.
                    return false;
                }
                switch (type) {
                case 0:
                    list.add(DomainList::Kind::keyword, name);
                    break;
                case 2:
                    list.add(DomainList::Kind::domain, name);
                    break;
                case 3:
                    list.add(DomainList::Kind::full, name);
                    break;
                default:
                    break; // a regular expression, or a type this reader does not know
                }
            }
            return !reader.failed();
        }

        void appendVarint(std::string& out, std::uint64_t value)
        {
            // The reverse of readVarint: 300 becomes 0xac 0x02, and 0 still takes one byte.
            while (value >= 0x80) {
                out.push_back(char((value & 0x7f) | 0x80));
                value >>= 7;
            }
            out.push_back(char(value));
        }

        void appendBytes(std::string& out, std::uint32_t field, std::string_view value)
        {
            appendVarint(out, std::uint64_t(field) << 3 | bytes);
            appendVarint(out, value.size());
            out.append(value);
        }
    }

    bool read(std::string_view data, const std::set<std::string>& wanted, std::map<std::string, DomainList>& found,
        std::string& error)
    {
        Reader list(data);
        std::uint32_t field = 0, wire = 0;
        std::string_view site;
        std::uint64_t number = 0;
        while (list.next(field, wire, site, number)) {
            if (field != 1 || wire != bytes) {
                continue;
            }
            std::string code;
            // The code may follow the domains, so a first pass finds it and a second reads the
            // names. An unwanted category costs only the first pass, and its domains are not
            // looked into.
            if (!categoryCode(site, code)) {
                error = "a malformed category";
                return false;
            }
            if (!wanted.count(code)) {
                continue;
            }
            // Categories that share a code, ignoring case, are merged into one list. A wanted
            // category with no names still gets an empty list, while one absent from data gets no
            // entry and is no error.
            if (!readDomains(site, found[code])) {
                error = "a malformed name in the category " + code;
                return false;
            }
        }
        if (list.failed()) {
            error = "not a domain list";
            return false;
        }
        return true;
    }

    std::string write(const std::vector<Category>& categories)
    {
        std::string out;
        for (const auto& [code, entries] : categories) {
            std::string site;
            appendBytes(site, 1, code);
            for (const Entry& entry : entries) {
                std::string domain;
                const int type = entry.kind == DomainList::Kind::keyword ? 0
                    : entry.kind == DomainList::Kind::domain             ? 2
                                                                         : 3;
                // A full name "a.b" becomes 08 03 12 03 61 2e 62, and the site then holds it
                // behind 12 07: field 2, seven bytes.
                appendVarint(domain, 1 << 3 | varint);
                appendVarint(domain, std::uint64_t(type));
                appendBytes(domain, 2, entry.value);
                appendBytes(site, 2, domain);
            }
            appendBytes(out, 1, site);
        }
        return out;
    }

    bool parseSource(std::string_view text, std::vector<Entry>& entries, std::string& error)
    {
        int number = 0;
        while (!text.empty()) {
            const auto end = text.find('\n');
            // On a last line without a newline, end is npos and substr takes all that remains.
            std::string_view line = text.substr(0, end);
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
            // Counted before blank lines are skipped, so the number in an error matches the file.
            ++number;
            // A comment may also follow an entry. It is cut before trimming, so the spaces in
            // front of it go too.
            if (const auto hash = line.find('#'); hash != std::string_view::npos) {
                line = line.substr(0, hash);
            }
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
                line.remove_suffix(1);
            }
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
                line.remove_prefix(1);
            }
            if (line.empty()) {
                continue;
            }
            // A throwaway list checks the line, so the source accepts exactly what
            // DomainList::addEntry does. On failure, entries keeps what earlier lines added.
            DomainList probe;
            if (!probe.addEntry(line)) {
                error = "line " + std::to_string(number) + ": \"" + std::string(line) + "\" is not a name entry";
                return false;
            }
            Entry entry;
            const auto colon = line.find(':');
            // "full:example.com" splits into the kind full and the value after the colon; a bare
            // name is treated as if it began with "domain:".
            const std::string_view prefix = colon == std::string_view::npos ? "domain" : line.substr(0, colon);
            entry.kind = prefix == "full" ? DomainList::Kind::full
                : prefix == "keyword"     ? DomainList::Kind::keyword
                                          : DomainList::Kind::domain;
            entry.value = DomainList::normalize(colon == std::string_view::npos ? line : line.substr(colon + 1));
            entries.push_back(std::move(entry));
        }
        return true;
    }
}
