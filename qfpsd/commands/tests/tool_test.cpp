// The built qfpsd run as a script runs it: exit codes, the exact output of
// info on the sample document, the JSON form, failures and usage errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sample.h"
#include "test_files.h"
#include "tool_run.h"

namespace {

using qfpsd_test::CountLines;
using qfpsd_test::RunQfpsd;
using qfpsd_test::ToolRun;

// A reader for the flat objects info prints: string keys, integer or
// string values.  Written apart from the tool's writer on purpose.
using JsonValue = std::variant<long long, std::string>;
// The map sorts its keys, so the order in the text is kept apart. Both hold the same members,
// because the parser refuses a repeated key.
struct JsonMembers {
  std::vector<std::string> keys;  // in order
  std::map<std::string, JsonValue> values;
};

// Expects s[i] to be the opening quote. On success i stands just past the closing quote, ready for
// the caller's next check. On failure i can be left part-way through the string, and the caller
// gives up.
std::optional<std::string> ParseJsonString(const std::string& s, std::size_t& i) {
  if (i >= s.size() || s[i] != '"') return std::nullopt;
  std::string out;
  for (++i; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      ++i;
      return out;
    }
    // JSON allows control characters only as escapes. The cast matters where char is signed: a
    // UTF-8 byte such as 0xC3 would be negative and count as less than 0x20.
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    switch (s[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        // i is on the 'u' and the last of the four digits is at i + 4, so that index must exist.
        if (i + 4 >= s.size()) return std::nullopt;
        const unsigned long v = std::strtoul(s.substr(i + 1, 4).c_str(), nullptr, 16);
        if (v >= 0x80) return std::nullopt;  // the tool escapes control characters only
        out += static_cast<char>(v);
        // Leaves i on the last digit; the loop's own ++i then steps past it.
        i += 4;
        break;
      }
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// Accepts one object with only spaces and newlines around it. Nested objects, arrays, true, null
// and fractions are refused: in {"a": 1.5} the number ends after the 1, and the point is neither a
// comma nor a closing brace.
std::optional<JsonMembers> ParseFlatJson(const std::string& text) {
  JsonMembers m;
  std::size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
  };
  skip();
  if (i >= text.size() || text[i++] != '{') return std::nullopt;
  skip();
  if (i < text.size() && text[i] == '}') return ++i, m;
  while (true) {
    skip();
    const auto key = ParseJsonString(text, i);
    if (!key || m.values.count(*key) != 0) return std::nullopt;
    skip();
    if (i >= text.size() || text[i++] != ':') return std::nullopt;
    skip();
    if (i < text.size() && text[i] == '"') {
      auto value = ParseJsonString(text, i);
      if (!value) return std::nullopt;
      m.values[*key] = *value;
    } else {
      const std::size_t start = i;
      if (i < text.size() && text[i] == '-') ++i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      // Neither a sign nor a digit was found, so the value is missing or of a kind info does not
      // print.
      if (i == start) return std::nullopt;
      m.values[*key] = std::stoll(text.substr(start, i - start));
    }
    m.keys.push_back(*key);
    skip();
    // After a comma the loop demands another key, so a trailing comma as in {"a": 1,} fails in
    // ParseJsonString.
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    if (i < text.size() && text[i] == '}') break;
    return std::nullopt;
  }
  ++i;
  skip();
  if (i != text.size()) return std::nullopt;
  return m;
}

// The tool writes the sample once for the whole suite, and the tests share the file, so none of
// them may change it. The path is held by pointer so that it is created and freed in the suite's
// set-up and tear-down rather than with the program's other statics.
class QfpsdTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    samplePath_ = new std::string(qft::UniqueTempPath(".psd"));
    const ToolRun r = RunQfpsd({"sample", *samplePath_});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  static void TearDownTestSuite() {
    std::remove(samplePath_->c_str());
    delete samplePath_;
    samplePath_ = nullptr;
  }
  static const std::string& Sample() { return *samplePath_; }

  // Runs info --json on the sample and parses the object.
  static JsonMembers InfoJson(std::vector<std::string> extra, int expectedExit = 0) {
    // The whole object must be on a single line ending in a newline. If it does not parse, the
    // caller gets an empty JsonMembers, and a later at() throws instead of reading made-up values.
    const ToolRun r = RunQfpsd({"info", Sample(), "--json"}, extra);
    EXPECT_EQ(r.exitCode, expectedExit) << r.err;
    EXPECT_EQ(CountLines(r.out), 1) << r.out;
    const auto parsed = ParseFlatJson(r.out);
    EXPECT_TRUE(parsed.has_value()) << r.out;
    return parsed.value_or(JsonMembers{});
  }

  static std::string* samplePath_;
};

std::string* QfpsdTool::samplePath_ = nullptr;

TEST_F(QfpsdTool, SampleWritesTheEmbeddedDocumentExactly) {
  EXPECT_EQ(qft::ReadFileBytes(Sample()), qfpsd::BuildSampleDocument());
  // An existing longer file is replaced, not overwritten in place.
  const std::string path = qft::UniqueTempPath(".psd");
  ASSERT_TRUE(qft::WriteFileBytes(path, std::vector<std::uint8_t>(100000, 0x55)));
  const ToolRun r = RunQfpsd({"sample", path});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(qft::ReadFileBytes(path), qfpsd::BuildSampleDocument());
  std::remove(path.c_str());
}

TEST_F(QfpsdTool, InfoPrintsEveryFilledFieldOfTheSample) {
  const ToolRun r = RunQfpsd({"info", Sample()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Comparing the whole text catches an extra, missing or moved line as well as a wrong value.
  // imageSize is that of the unpacked picture, 64 * 48 * 3 = 9216 bytes, even though the
  // compression is Run Length.
  EXPECT_EQ(r.out,
            "format: 76\n"
            "width: 64\n"
            "height: 48\n"
            "bitsPerPixel: 24\n"
            "imageSize: 9216\n"
            "compression: Run Length\n"
            "order: 0\n"
            "xResolution: 72\n"
            "yResolution: 72\n"
            "layerCount: 2\n"
            "colorSpace: 0\n"
            "channelCount: 3\n"
            "status: 1\n");
}

TEST_F(QfpsdTool, InfoJsonUsesTheRecordFieldNames) {
  const JsonMembers m = InfoJson({});
  // The order of the keys is checked here, because the map compared below would look the same in
  // any order.
  EXPECT_EQ(m.keys, (std::vector<std::string>{"format", "width", "height", "bitsPerPixel",
                                              "imageSize", "compression", "order",
                                              "xResolution", "yResolution", "layerCount",
                                              "colorSpace", "channelCount", "status"}));
  const std::map<std::string, JsonValue> expected = {
      {"format", 76LL},        {"width", 64LL},       {"height", 48LL},
      {"bitsPerPixel", 24LL},  {"imageSize", 9216LL}, {"compression", std::string("Run Length")},
      {"order", 0LL},          {"xResolution", 72LL}, {"yResolution", 72LL},
      {"layerCount", 2LL},     {"colorSpace", 0LL},   {"channelCount", 3LL},
      {"status", 1LL}};
  EXPECT_EQ(m.values, expected);
}

// --layer counts non-empty layers; the module answers with the record index
// and describes that layer.
TEST_F(QfpsdTool, InfoLayerReportsTheRecordIndexAndTheLayer) {
  // An empty left or top means that the field must be absent from the output, not zero.
  struct Case {
    std::string layer;
    long long layerIndex;
    std::optional<long long> left, top;
    long long width, height, bitsPerPixel, imageSize;
  };
  // Record 1 is skipped in the counting, so --layer 1 lands on record 2 and --layer 2 on 3, one
  // past the last record. The layers have four bytes per pixel: 16 * 16 * 4 = 1024 and 30 * 30 * 4
  // = 3600. The last row repeats the composite's 64 * 48 * 3 = 9216.
  const Case cases[] = {
      {"0", 0, 6, 4, 16, 16, 32, 1024},
      {"1", 2, 28, 14, 30, 30, 32, 3600},  // record 1 is the empty layer
      // Past the last non-empty layer: an index the load refuses, and the
      // composite's description stays.
      {"2", 3, std::nullopt, std::nullopt, 64, 48, 24, 9216},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("--layer " + c.layer);
    const JsonMembers m = InfoJson({"--layer", c.layer});
    EXPECT_EQ(m.values.at("layerIndex"), JsonValue(c.layerIndex));
    // Presence is compared first, so a field that appears when it should not is reported too; the
    // value is looked up only where one is expected.
    EXPECT_EQ(m.values.count("left") != 0, c.left.has_value());
    EXPECT_EQ(m.values.count("top") != 0, c.top.has_value());
    if (c.left) {
      EXPECT_EQ(m.values.at("left"), JsonValue(*c.left));
    }
    if (c.top) {
      EXPECT_EQ(m.values.at("top"), JsonValue(*c.top));
    }
    EXPECT_EQ(m.values.at("width"), JsonValue(c.width));
    EXPECT_EQ(m.values.at("height"), JsonValue(c.height));
    EXPECT_EQ(m.values.at("bitsPerPixel"), JsonValue(c.bitsPerPixel));
    EXPECT_EQ(m.values.at("imageSize"), JsonValue(c.imageSize));
    // The count leaves out the empty layer, so it stays 2 although the record index goes up to 2.
    EXPECT_EQ(m.values.at("layerCount"), JsonValue(2LL));
    EXPECT_EQ(m.values.at("status"), JsonValue(1LL));
  }
  // The human form shows the same fields.
  const ToolRun r = RunQfpsd({"info", Sample(), "--layer=1"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The leading newline ties layerIndex to the start of a line, and the single search string also
  // requires the three fields to be adjacent and in this order.
  EXPECT_NE(r.out.find("\nlayerIndex: 2\nleft: 28\ntop: 14\n"), std::string::npos) << r.out;
}

TEST_F(QfpsdTool, InfoChannelDescribesOneChannelOrNothing) {
  const JsonMembers red = InfoJson({"--channel", "0"});
  // at() requires the key to be there with an empty value, unlike the out-of-range case below,
  // where the key itself is absent.
  EXPECT_EQ(red.values.at("channelName"), JsonValue(std::string()));  // colour channels are unnamed
  EXPECT_EQ(red.values.count("channelKind"), 1u);
  EXPECT_EQ(red.values.at("order"), JsonValue(2LL));
  // One channel of the 24-bit picture, so 8 bits per pixel.
  EXPECT_EQ(red.values.at("bitsPerPixel"), JsonValue(8LL));
  EXPECT_EQ(red.values.at("layerCount"), JsonValue(2LL));

  // Outside the channels: success, nothing described, and the layers are
  // not counted.
  for (const char* index : {"3", "-1"}) {
    SCOPED_TRACE(index);
    // The sample's channels are 0 to 2, so 3 is the first index past them and -1 lies before them.
    // InfoJson also checks that the exit code is 0 for both.
    const JsonMembers none = InfoJson({"--channel", index});
    EXPECT_EQ(none.values.count("channelName"), 0u);
    EXPECT_EQ(none.values.count("channelKind"), 0u);
    EXPECT_EQ(none.values.count("layerCount"), 0u);
    EXPECT_EQ(none.values.at("channelCount"), JsonValue(3LL));
    EXPECT_EQ(none.values.at("status"), JsonValue(1LL));
  }
}

TEST_F(QfpsdTool, InfoWithTheShortRecordLeavesChannelCountOut) {
  const JsonMembers m = InfoJson({"--struct-size", "2172"});
  // The smaller record loses channelCount, while layerCount and width must still be reported as
  // for the full one.
  EXPECT_EQ(m.values.count("channelCount"), 0u);
  EXPECT_EQ(m.values.at("layerCount"), JsonValue(2LL));
  EXPECT_EQ(m.values.at("width"), JsonValue(64LL));
}

TEST_F(QfpsdTool, FailuresNameTheFileTheReasonAndTheStatus) {
  const std::string text = qft::UniqueTempPath(".psd");
  // This file exists but holds only the letter x, so it fails as not being a PSD (-9). Nothing is
  // written to `missing`, so that one fails earlier, on reading (-10).
  ASSERT_TRUE(qft::WriteFileBytes(text, std::vector<std::uint8_t>(200, 'x')));
  const std::string missing = qft::UniqueTempPath(".psd");
  struct Case {
    std::string file;
    std::string status;
  };
  for (const Case& c : {Case{text, "-9"}, Case{missing, "-10"}}) {
    SCOPED_TRACE(c.file);
    const ToolRun r = RunQfpsd({"info", c.file});
    qfpsd_test::ExpectFailure(r);
    EXPECT_NE(r.err.find(c.file), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(status " + c.status + ")"), std::string::npos) << r.err;

    const ToolRun json = RunQfpsd({"info", "--json", c.file});
    EXPECT_EQ(json.exitCode, 1);
    // With --json a failure still prints an object, holding the status alone, so a script can
    // parse stdout whatever happens. That is why ExpectFailure, which wants stdout empty, is not
    // used for this run. The message on stderr must be the same in both forms.
    EXPECT_EQ(json.out, "{\"status\": " + c.status + "}\n");
    EXPECT_EQ(json.err, r.err);
  }
  EXPECT_NE(RunQfpsd({"info", text}).err.find("not a PSD file"), std::string::npos);
  std::remove(text.c_str());

  // `missing` is not a directory, so the output file below it cannot be created.
  const ToolRun r = RunQfpsd({"sample", missing + "/no/such/dir.psd"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(CountLines(r.err), 1) << r.err;
  EXPECT_NE(r.err.find("(status -14)"), std::string::npos) << r.err;
}

TEST(QfpsdToolUsage, HelpExplainsEveryCommandAndOption) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"help"}}) {
    const ToolRun r = RunQfpsd(args);
    EXPECT_EQ(r.exitCode, 0) << args[0];
    EXPECT_EQ(r.err, "");
    for (const char* word : {"qfpsd info", "qfpsd sample", "--layer", "--channel", "--json",
                             "--struct-size", "Exit status"}) {
      EXPECT_NE(r.out.find(word), std::string::npos) << args[0] << ": " << word;
    }
  }
  // A help option wins wherever it stands: with x.psd before -h the command still prints its usage
  // and exits 0, without needing the file.
  qfpsd_test::ExpectCommandUsage({{"help", "info"}, {"info", "--help"}, {"info", "x.psd", "-h"}},
                                 "qfpsd info FILE.psd");
  qfpsd_test::ExpectCommandUsage({{"sample", "--help"}}, "qfpsd sample OUT.psd");
}

TEST(QfpsdToolUsage, VersionNamesTheToolAndWhatTheBuildHas) {
  const ToolRun r = RunQfpsd({"--version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("qfpsd ", 0), 0u) << r.out;
  // The png entry must be there whether or not the build has libpng, so this check needs no #if.
  EXPECT_NE(r.out.find("png: "), std::string::npos) << r.out;
  // --version takes no further argument; an extra one is a usage error.
  EXPECT_EQ(RunQfpsd({"--version", "x"}).exitCode, 2);
}

TEST(QfpsdToolUsage, BadArgumentsExitTwoWithOneLine) {
  // The test creates none of these files. Exit 2 instead of 1 shows that the arguments are judged
  // before a file is opened. The empty list runs the tool with no arguments, 99999999999 does not
  // fit in 32 bits, and the byte 0xFF cannot occur in UTF-8.
  qfpsd_test::ExpectUsageErrors({
      {},
      {"frobnicate"},
      {"help", "frobnicate"},
      {"info"},
      {"info", "a.psd", "b.psd"},
      {"info", "a.psd", "--layer"},
      {"info", "a.psd", "--layer", "one"},
      {"info", "a.psd", "--channel", "99999999999"},
      {"info", "a.psd", "--struct-size", "4"},
      {"info", "a.psd", "--bogus"},
      {"info", "a.psd", "--json=yes"},
      {"info", "bad\xff.psd"},
      {"info", ""},
      {"sample"},
      {"sample", "a.psd", "--json"},
  });
}

// The real files of the corpus: info agrees with the manifest on what both
// know, or fails with the one-line message.
TEST(QfpsdToolCorpus, InfoAgreesWithTheManifest) {
  const std::vector<qft::ManifestRow> rows = qft::ReadManifest();
  if (rows.empty()) GTEST_SKIP() << "the corpus (../shared/corpus) is absent";
  int succeeded = 0;
  for (const qft::ManifestRow& row : rows) {
    const std::string file = row.at("file");
    SCOPED_TRACE(file);
    const ToolRun r = RunQfpsd({"info", qft::CorpusPath(file), "--json"});
    // Parsed before the exit code is looked at, since a failed run prints its status as an object
    // too.
    const auto m = ParseFlatJson(r.out);
    ASSERT_TRUE(m.has_value()) << r.out;
    if (r.exitCode != 0) {
      // A file may be refused, but only with the ordinary failure code: a crash would give -1 and
      // a usage error 2.
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(CountLines(r.err), 1) << r.err;
      EXPECT_NE(r.err.find(file), std::string::npos) << r.err;
      continue;
    }
    ++succeeded;
    EXPECT_EQ(m->values.at("format"), JsonValue(76LL));
    EXPECT_EQ(m->values.at("width"), JsonValue(std::stoll(row.at("width"))));
    EXPECT_EQ(m->values.at("height"), JsonValue(std::stoll(row.at("height"))));
    // The manifest holds the compression as a number; 1 is Run Length, and the test expects None
    // for the rest.
    const std::string compression = row.at("compression") == "1" ? "Run Length" : "None";
    EXPECT_EQ(m->values.at("compression"), JsonValue(compression));
  }
  // Without this, a tool that refused every file with a proper message would pass.
  EXPECT_GT(succeeded, 0);
}

}  // namespace
