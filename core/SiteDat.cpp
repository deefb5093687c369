// vantrel-sitedat OUT SOURCE...: compiles plain text name lists into a site.dat, one category per
// source named after its file (cn.txt becomes "cn"). The build makes the shipped site.dat with it,
// and the tests their own small ones.
#include "GeoSite.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: vantrel-sitedat OUT SOURCE...\n");
        return 2;
    }
    std::vector<vantrel::geosite::Category> categories;
    for (int i = 2; i < argc; ++i) {
        const std::string path = argv[i];
        std::ifstream in(path);
        if (!in) {
            std::fprintf(stderr, "vantrel-sitedat: cannot read %s\n", path.c_str());
            return 1;
        }
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string name = path.substr(path.rfind('/') + 1);
        name = name.substr(0, name.rfind('.'));
        std::vector<vantrel::geosite::Entry> entries;
        std::string error;
        if (!vantrel::geosite::parseSource(text, entries, error)) {
            std::fprintf(stderr, "vantrel-sitedat: %s: %s\n", path.c_str(), error.c_str());
            return 1;
        }
        categories.emplace_back(name, std::move(entries));
    }
    const std::string out = argv[1];
    std::ofstream file(out + ".part", std::ios::binary | std::ios::trunc);
    file << vantrel::geosite::write(categories);
    file.close();
    if (!file || std::rename((out + ".part").c_str(), out.c_str()) != 0) {
        std::fprintf(stderr, "vantrel-sitedat: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
