/*
 * Checks how the XML comment of an MDF header block becomes a map of metadata entries, and how a
 * single entry record is set up, copied and emptied. The comments are built as strings, placed in
 * an in-memory image, opened through cMdf_open and read back with cMdf_getMetaData. One table
 * drives the parsing cases. Separate tests cover which block kind counts as a source and the
 * record functions. The image's stream has to outlive the opened file, so each test closes the
 * file before the stream goes out of scope.
 */
#include <gtest/gtest.h>

#include <string>

#include "mdf_image.h"
#include "velquin/cMdf.h"
#include "velquin/cMdfMetaData.h"

using test_mdf::MdfImage;

namespace {

// One entry the map must hold. The key is the dotted path used for the lookup, while name is only
// its last part.
struct Expected {
  std::string key, name, value, type, unit, description;
  bool readOnly;
};

struct MetaCase {
  const char* name;
  std::string xml;
  std::vector<Expected> entries;
};

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Puts the properties where the reader looks for them. The common_properties element adds no part
// of its own to a key, so an entry named author ends up as HDcomment.author and not
// HDcomment.common_properties.author.
std::string wrap(const std::string& properties) {
  return "<HDcomment><TX>x</TX><common_properties>" + properties +
         "</common_properties></HDcomment>";
}

// A case without entries expects an empty map, which is also how refused XML shows: after a syntax
// error even the valid entries before it are dropped. Leading blanks go from "  42" but stay when
// a line break comes first.
const MetaCase kCases[] = {
    {"one value",
     wrap(R"(<e name="author" type="string">John</e>)"),
     {{"HDcomment.author", "author", "John", "string", "", "", false}}},
    {"tree with attributes and leading blanks",
     wrap(
         R"(<tree name="Device"><e name="serial" ro="true" unit="s" description="d">  42</e></tree>)"),
     {{"HDcomment.Device.serial", "serial", "42", "", "s", "d", true}}},
    {"value outside common_properties", R"(<HDcomment><e name="x">1</e></HDcomment>)", {}},
    {"first of a path wins",
     wrap(R"(<e name="a">first</e><e name="a">second</e>)"),
     {{"HDcomment.a", "a", "first", "", "", "", false}}},
    {"line break and trailing blanks kept",
     wrap("<e name=\"a\">\n    v  </e>"),
     {{"HDcomment.a", "a", "\n    v  ", "", "", "", false}}},
    {"ro other than true",
     wrap(R"(<e name="a" ro="True">1</e><e name="b" ro="1">2</e>)"),
     {{"HDcomment.a", "a", "1", "", "", "", false}, {"HDcomment.b", "b", "2", "", "", "", false}}},
    {"plain element inside tree stands by its element name",
     wrap(R"(<tree name="T"><list><e name="x">7</e></list></tree>)"),
     {{"HDcomment.T.list.x", "x", "7", "", "", "", false}}},
    {"text after a nested child is not collected",
     wrap(R"(<e name="a">  in<b>side</b> after</e>)"),
     {{"HDcomment.a", "a", "inside", "", "", "", false}}},
    {"unnamed tree stands by its element name",
     wrap(R"(<tree><e name="x">1</e></tree>)"),
     {{"HDcomment.tree.x", "x", "1", "", "", "", false}}},
    {"entities and character references",
     wrap(R"(<e name="a">&lt;&#65;&amp;</e>)"),
     {{"HDcomment.a", "a", "<A&", "", "", "", false}}},
    {"syntax error after valid entries", wrap(R"(<e name="a">1</e><e name="b">2</x>)"), {}},
    {"entity declaration refused",
     "<!DOCTYPE HDcomment [<!ENTITY big \"xx\">]>" + wrap(R"(<e name="a">&big;</e>)"),
     {}},
    {"billion laughs",
     "<!DOCTYPE HDcomment [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
     "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>" +
         wrap(R"(<e name="a">&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;</e>)"),
     {}},
    {"not XML", "plain comment", {}},
    // Keys are built from the whole element stack: without limits a crafted
    // comment costs time and memory quadratic in its size.
    {"nesting up to the limit",
     wrap(repeat("<x>", 250) + R"(<e name="a">1</e>)" + repeat("</x>", 250)),
     {{"HDcomment" + repeat(".x", 250) + ".a", "a", "1", "", "", "", false}}},
    {"nesting beyond the limit",
     wrap(repeat("<x>", 260) + R"(<e name="a">1</e>)" + repeat("</x>", 260)),
     {}},
    {"key beyond the limit", wrap("<e name=\"" + std::string(1100, 'k') + "\">1</e>"), {}},
};

class MetaData : public ::testing::TestWithParam<MetaCase> {};

// Runs one case from XML text to map. The entry count is compared before the lookups, so an extra
// entry fails the test as surely as a missing one.
TEST_P(MetaData, CollectsCommonProperties) {
  const MetaCase& c = GetParam();
  MdfImage image;
  // The sixth header link points to offset 200, where the comment block is placed. The XML gets a
  // terminating null byte, as text in MDF blocks has.
  image.minimal().hd({0, 0, 0, 0, 0, 200}).text(200, c.xml + std::string(1, '\0'), "##MD");
  auto stream = image.stream();
  cMdf* file = cMdf_open(stream.get());
  ASSERT_NE(file, nullptr);
  cMdfMetaDataMap map;
  // An entry from earlier use must be gone afterwards, also when the XML is refused; otherwise the
  // size check below would be one too high.
  map["stale"] = cMdfMetaData{};
  EXPECT_EQ(cMdf_getMetaData(&map, file), &map);
  EXPECT_EQ(map.size(), c.entries.size());
  for (const Expected& e : c.entries) {
    auto found = map.find(e.key);
    ASSERT_NE(found, map.end()) << e.key;
    EXPECT_EQ(found->second.name, e.name);
    EXPECT_EQ(found->second.value, e.value);
    EXPECT_EQ(found->second.type, e.type);
    EXPECT_EQ(found->second.unit, e.unit);
    EXPECT_EQ(found->second.description, e.description);
    EXPECT_EQ(found->second.readOnly, e.readOnly);
  }
  cMdf_close(file);
}

INSTANTIATE_TEST_SUITE_P(Cases, MetaData, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MetaCase>& info) {
                           // Test names may hold only letters, digits and underscores, so "one
                           // value" becomes "one_value". Case names must still differ after this
                           // replacement.
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             // The cast matters because isalnum is undefined for negative char
                             // values.
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// The same XML is stored under both block ids, so only the id can make the difference: one entry
// for ##MD, none for ##TX.
TEST(MetaDataSource, OnlyAMetadataBlockCommentCounts) {
  const std::string xml = wrap(R"(<e name="a">1</e>)") + std::string(1, '\0');
  for (const char* id : {"##TX", "##MD"}) {
    MdfImage image;
    image.minimal().hd({0, 0, 0, 0, 0, 200}).text(200, xml, id);
    auto stream = image.stream();
    cMdf* file = cMdf_open(stream.get());
    cMdfMetaDataMap map;
    EXPECT_EQ(cMdf_getMetaData(&map, file)->size(), std::string(id) == "##MD" ? 1u : 0u);
    cMdf_close(file);
  }
  // A minimal image without the added comment gives an empty map, not a failure.
  MdfImage bare;
  auto stream = bare.minimal().stream();
  cMdf* file = cMdf_open(stream.get());
  cMdfMetaDataMap map;
  EXPECT_TRUE(cMdf_getMetaData(&map, file)->empty());
  cMdf_close(file);
}

TEST(MetaDataRecord, InitDropAndClone) {
  cMdfMetaData source{"n", "d", "u", "t", "v", true};
  cMdfMetaData copy;
  cMdfMetaData_init(&copy);
  EXPECT_FALSE(copy.readOnly);
  cMdfMetaData_clone(&copy, source);
  EXPECT_EQ(copy.value, "v");
  EXPECT_TRUE(copy.readOnly);
  EXPECT_EQ(source.name, "n");
  // Dropping empties the strings but leaves readOnly as it was, so the flag is still true below.
  // Use cMdfMetaData_init where a cleared flag is needed.
  cMdfMetaData_drop(&copy);
  EXPECT_TRUE(copy.name.empty() && copy.value.empty() && copy.unit.empty());
  EXPECT_TRUE(copy.readOnly);
}

}  // namespace
