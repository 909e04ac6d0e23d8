// Access to the MDF fixture files that tests/fixtures/make_fixtures.py writes into
// $VELQUIN_FIXTURE_DIR, and to the truth written beside each NAME.mf4 as NAME.expected:
// `key value` lines (opens, identifier, standard_flags, start_time_ns, ...), `meta`
// lines (one per header-comment value) and `step` lines (one per record of each data
// group, in record order) made of key=value tokens.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "velquin/cIO_memoryAlloc.h"
#include "velquin/cMdf.h"

namespace velquin_test {

inline std::string fixtureDir() {
  const char* dir = std::getenv("VELQUIN_FIXTURE_DIR");
  return dir ? dir : "";
}

inline std::string fixturePath(const std::string& name) { return fixtureDir() + "/" + name; }

inline std::string percentDecode(const std::string& token) {
  std::string out;
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '%' && i + 2 < token.size()) {
      out += static_cast<char>(std::strtol(token.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += token[i];
    }
  }
  return out;
}

// One `meta` or `step` line.
struct ExpectedRecord {
  std::map<std::string, std::string> tokens;

  bool has(const std::string& key) const { return tokens.count(key) != 0; }
  std::string raw(const std::string& key) const {
    auto found = tokens.find(key);
    return found == tokens.end() ? std::string() : found->second;
  }
  std::string text(const std::string& key) const { return percentDecode(raw(key)); }
  uint64_t u(const std::string& key) const { return std::strtoull(raw(key).c_str(), nullptr, 10); }
  bool flag(const std::string& key) const { return raw(key) == "1"; }
  // Floats are written in C99 hexadecimal notation: strtod reads them back exactly.
  double f(const std::string& key) const { return std::strtod(raw(key).c_str(), nullptr); }
  std::vector<uint8_t> bytes(const std::string& key) const {
    std::string hex = raw(key);
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      out.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    }
    return out;
  }
  int type() const { return static_cast<int>(u("type")); }
};

struct Expectation {
  bool loaded = false;
  std::map<std::string, std::string> header;
  std::vector<ExpectedRecord> metadata;
  std::vector<std::vector<ExpectedRecord>> groups;  // steps of each data group

  bool opens() const {
    auto found = header.find("opens");
    return found != header.end() && found->second == "1";
  }
  uint64_t number(const std::string& key) const {
    auto found = header.find(key);
    return found == header.end() ? 0 : std::strtoull(found->second.c_str(), nullptr, 10);
  }
};

inline ExpectedRecord parseRecord(std::istringstream& words) {
  ExpectedRecord record;
  std::string word;
  while (words >> word) {
    size_t eq = word.find('=');
    if (eq != std::string::npos) record.tokens[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return record;
}

// mf4Name is the fixture's file name ("sorted_can.mf4"); its truth is "sorted_can.expected".
inline Expectation loadExpectation(const std::string& mf4Name) {
  Expectation result;
  std::string stem = mf4Name.substr(0, mf4Name.rfind('.'));
  std::ifstream in(fixturePath(stem + ".expected"));
  if (!in) return result;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "meta") {
      result.metadata.push_back(parseRecord(words));
    } else if (key == "group") {
      result.groups.emplace_back();
    } else if (key == "step") {
      ExpectedRecord step = parseRecord(words);
      size_t group = static_cast<size_t>(step.u("dg"));
      if (group >= result.groups.size()) result.groups.resize(group + 1);
      result.groups[group].push_back(step);
    } else {
      std::string value;
      std::getline(words >> std::ws, value);
      result.header[key] = value;
    }
  }
  result.loaded = true;
  return result;
}

inline std::vector<uint8_t> readFixture(const std::string& name) {
  std::ifstream in(fixturePath(name), std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

// A stream over a copy of the fixture's bytes, at its start; the caller
// closes it.
inline cIO_s* fixtureStream(const std::string& name) {
  const std::vector<uint8_t> bytes = readFixture(name);
  cIO_s* stream = cIO_memoryAlloc_ctor();
  cIO_write(stream, bytes.data(), bytes.size());
  cIO_seek(stream, 0, cIO_seekDirection_start);
  return stream;
}

// A fixture opened as MDF from a copy in memory; both closed with the object.
struct OpenFixture {
  cIO_s* stream = nullptr;
  cMdf* mdf = nullptr;
  explicit OpenFixture(const std::string& name) {
    stream = fixtureStream(name);
    mdf = cMdf_open(stream);
  }
  ~OpenFixture() {
    cMdf_close(mdf);
    cIO_close(stream);
  }
  OpenFixture(const OpenFixture&) = delete;
  OpenFixture& operator=(const OpenFixture&) = delete;
};

}  // namespace velquin_test
