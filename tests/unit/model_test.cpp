/*
 * Pins down how a configuration record is read from JSON and written back, by exact comparison of
 * records, output bytes and error texts. Tables of cases feed the parameterized tests: accepted
 * input goes through decoded() and is compared with a record built by hand, while refused input
 * must give one exact message. Plain tests then check the written layouts, the internal and
 * external forms, and that written text decodes to an equal record. Because texts are compared
 * whole, a changed word, key order or space in the implementation fails here and has to be changed
 * on both sides.
 */
#include "config/model.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

// The records below are written with designated initializers that name only
// the fields a case sets; the rest keep their empty values on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace wc {
namespace {

using Strings = std::vector<std::string>;
// The ends of the 32-bit integer fields. The read cases must accept both values, and the
// WrongTypes table refuses the numbers one step outside them.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Decodes into a fresh, empty record, so nothing carries over from one call to the next. It
// returns a value, which rules out ASSERT macros here: after a failed decode the caller goes on
// with whatever cfg holds, and the test is already marked as failed.
Config decoded(const std::string& text, Form form = Form::Internal) {
    Config cfg;
    Error err = decodeConfig(text, cfg, form);
    // The streamed operands are evaluated only when the expectation fails, so err->text is not
    // reached while err is empty.
    EXPECT_FALSE(err) << text << ": " << err->text;
    return cfg;
}

// The list of tunnels is optional: an empty vector passed here gives a present, empty list, which
// is written as [] and not as null.
Config withTunnels(std::vector<Tunnel> tunnels) {
    return Config{.Tunnels = std::move(tunnels)};
}

// Connect and the other Listen fields keep their defaults, so comparing with this record also
// checks that the decoder set nothing else.
Tunnel listenOn(std::string addr, int32_t port) {
    return Tunnel{.Listen = {.Addr = std::move(addr), .Port = port}};
}

// Takes the optional list type and not a plain vector, so that a case can ask for an absent list
// (std::nullopt), an empty one or a filled one.
Tunnel listenCA(List<std::string> ca) {
    return Tunnel{.Listen = {.CACerts = std::move(ca)}};
}

// One accepted input. The name becomes part of the GoogleTest test name, so it has to be unique in
// its table and hold only letters, digits and underscores.
struct ReadCase {
    const char* name;
    std::string text;
    Config want;
    // GoogleTest finds this by argument-dependent lookup and shows the JSON text as the parameter,
    // where it would otherwise fall back to dumping the bytes of the struct.
    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.text; }
};

class ConfigRead : public testing::TestWithParam<ReadCase> {};

// Each case starts from an empty record, so the merging seen in the repeated-key cases happens
// entirely within one text.
TEST_P(ConfigRead, Decodes) {
    EXPECT_EQ(decoded(GetParam().text), GetParam().want) << GetParam().text;
}

// Expected by KeysInAnyCaseAndIntegerBounds. Port at the top of the range and Timeout at the
// bottom show that both ends are still accepted.
const Config kCaseAndBounds{
    .User = "u",
    .Group = "g",
    .Tunnels = std::vector{
        Tunnel{.Listen = {.Port = 443, .ClientAuth = "any", .CACerts = Strings{"x"}},
               .Connect = {.Port = kMax, .Timeout = kMin, .ConnectTLS = true, .ServerName = "s"}}}};

// Keys match in any case, but "client_auth" is not "client-auth". A repeated scalar is replaced, a
// repeated object merged, and a repeated array decoded over the old elements and cut to its new
// length. In CutElementsDoNotComeBack, "ca" is first [a, b]; ["x"] cuts it to [x]; [null, null]
// then keeps x and adds a new empty element, giving [x, ""] and not [x, b]. Null for a whole list
// makes it absent, whereas [] leaves it present and empty.
INSTANTIATE_TEST_SUITE_P(
    Rules, ConfigRead,
    testing::Values(
        ReadCase{"EmptyObject", "{}", Config{}}, ReadCase{"NullTop", " null ", Config{}},
        ReadCase{"WhiteSpaceAround", " \t\r\n{\"user\":\"u\"}\n\n ", Config{.User = "u"}},
        ReadCase{"CapitalPort", R"({"tunnels":[{"listen":{"Port":443}}]})",
                 withTunnels({listenOn("", 443)})},
        ReadCase{"KeysInAnyCaseAndIntegerBounds",
                 R"({"USER":"u","Group":"g","Tunnels":[{"LISTEN":{"pOrt":443,"Client-Auth":"any",
                     "CA":["x"]},"connect":{"PORT":2147483647,"timeout":-2147483648,"TLS":true,
                     "Server-Name":"s"}}]})",
                 kCaseAndBounds},
        ReadCase{"NearKeyIsUnknown", R"({"tunnels":[{"listen":{"client_auth":"any"}}]})",
                 withTunnels({Tunnel{}})},
        ReadCase{"MinusZero", R"({"tunnels":[{"listen":{"port":-0}}]})",
                 withTunnels({listenOn("", 0)})},
        ReadCase{"TlsNull", R"({"tunnels":[{"connect":{"tls":null}}]})", withTunnels({Tunnel{}})},
        ReadCase{"StringEscapes", R"({"user":"a\u003cb\n\u00e9\ud83d\ude00"})",
                 Config{.User = "a<b\n\xC3\xA9\xF0\x9F\x98\x80"}},
        ReadCase{"UnknownKeysAtEveryLevel",
                 R"({"x":{"tunnels":[{"listen":{"port":7}}],"user":"no"},
                     "tunnels":[{"y":[{"listen":{"port":8}},[[]],null],
                       "listen":{"z":{"port":9},"port":1,"certs":[{"w":{"cert":"no"},"cert":"c"}]},
                       "connect":{"v":[[],{},"s",1.5,true],"port":2}}],
                     "u":"s"})",
                 withTunnels({Tunnel{
                     .Listen = {.Port = 1, .Certs = std::vector{CertKeyPair{.CertFile = "c"}}},
                     .Connect = {.Port = 2}}})},
        // A repeated key is decoded again over the same field.
        ReadCase{"RepeatedScalarsReplaced",
                 R"({"user":"a","User":"b","tunnels":[{"connect":{"tls":true,"tls":false}}]})",
                 Config{.User = "b", .Tunnels = std::vector{Tunnel{}}}},
        ReadCase{"RepeatedObjectsMerged",
                 R"({"tunnels":[{"listen":{"address":"a","port":1},"listen":{"port":2}}]})",
                 withTunnels({listenOn("a", 2)})},
        ReadCase{"NullRecordLeavesIt", R"({"tunnels":[{"listen":{"port":1},"listen":null}]})",
                 withTunnels({listenOn("", 1)})},
        ReadCase{"RepeatedArrayDecodedOverAndCut",
                 R"({"tunnels":[{"listen":{"address":"a"}},{"listen":{"address":"b"}}],
                     "tunnels":[{"listen":{"port":5}}]})",
                 withTunnels({listenOn("a", 5)})},
        ReadCase{"RepeatedArrayGrows",
                 R"({"tunnels":[{"listen":{"address":"a"}}],
                     "tunnels":[{"listen":{"port":1}},{"listen":{"port":2}}]})",
                 withTunnels({listenOn("a", 1), listenOn("", 2)})},
        ReadCase{"NullElementLeavesIt",
                 R"({"tunnels":[{"listen":{"ca":["a","b","c"],"ca":[null,"x"]}}]})",
                 withTunnels({listenCA(Strings{"a", "x"})})},
        ReadCase{"CutElementsDoNotComeBack",
                 R"({"tunnels":[{"listen":{"ca":["a","b"],"ca":["x"],"ca":[null,null]}}]})",
                 withTunnels({listenCA(Strings{"x", ""})})},
        ReadCase{"NewNullElementIsEmpty", R"({"tunnels":[null]})", withTunnels({Tunnel{}})},
        ReadCase{"LaterEmptyArray", R"({"tunnels":[{"listen":{"ca":["a"],"ca":[]}}]})",
                 withTunnels({listenCA(Strings{})})},
        ReadCase{"LaterNullList", R"({"tunnels":[{"listen":{"ca":["a"],"ca":null}}]})",
                 withTunnels({listenCA(std::nullopt)})}),
    [](const auto& info) { return std::string(info.param.name); });

// Decodes into a record that is already filled, unlike decoded(), because an empty one could not
// tell a field left alone from a field cleared.
TEST(ConfigReadNull, LeavesFieldsButNotLists) {
    Config cfg{.User = "u", .Tunnels = std::vector{listenOn("a", 1)}};
    const Config before = cfg;
    ASSERT_FALSE(decodeConfig("null", cfg, Form::Internal));
    EXPECT_EQ(cfg, before);
    // Null works differently by kind: the string keeps "u", while the list becomes absent. At the
    // top level, null changed nothing at all.
    ASSERT_FALSE(decodeConfig(R"({"user":null,"tunnels":null})", cfg, Form::Internal));
    EXPECT_EQ(cfg, Config{.User = "u"});
}

// One refused input with its full message. The tables of these cases pass no name generator, so
// GoogleTest numbers the tests by position and an inserted case shifts the numbers after it; the
// printed text identifies the case.
struct ErrorCase {
    std::string text;
    std::string error;
    friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.text; }
};

class ConfigReadError : public testing::TestWithParam<ErrorCase> {};

// Only the message is checked. What cfg holds after a failed decode is left open, so callers
// cannot take a promise about it from these cases.
TEST_P(ConfigReadError, Refuses) {
    Config cfg;
    Error err = decodeConfig(GetParam().text, cfg, Form::Internal);
    // ASSERT and not EXPECT, because the next statement dereferences err.
    ASSERT_TRUE(err) << GetParam().text;
    EXPECT_EQ(err->text, GetParam().error);
}

// Each message says what was found and what was wanted, then gives the path with list positions
// counted from 0: the bad timeout in the second tunnel is at "tunnels[1].connect.timeout".
// Integers are judged by how they are spelled, so 443.0 and 1e3 are refused although their values
// are whole. There is no conversion between types either: "443" is no integer, and neither "true"
// nor 1 is a boolean. Errors at the top level have no path to name.
INSTANTIATE_TEST_SUITE_P(
    WrongTypes, ConfigReadError,
    testing::Values(
        ErrorCase{"[]", "cannot read array as object at the top level"},
        ErrorCase{R"("{}")", "cannot read string as object at the top level"},
        ErrorCase{"1", "cannot read number 1 as object at the top level"},
        ErrorCase{R"({"tunnels":[{"listen":{"port":"443"}}]})",
                  R"(cannot read string as integer at "tunnels[0].listen.port")"},
        ErrorCase{
            R"({"tunnels":[{"listen":{"port":2147483648}}]})",
            R"(number 2147483648 is out of the 32-bit integer range at "tunnels[0].listen.port")"},
        ErrorCase{
            R"({"tunnels":[{},{"connect":{"timeout":-2147483649}}]})",
            R"(number -2147483649 is out of the 32-bit integer range at "tunnels[1].connect.timeout")"},
        ErrorCase{R"({"tunnels":[{"listen":{"port":80.5}}]})",
                  R"(cannot read number 80.5 as integer at "tunnels[0].listen.port")"},
        ErrorCase{R"({"tunnels":[{"listen":{"port":1e3}}]})",
                  R"(cannot read number 1e3 as integer at "tunnels[0].listen.port")"},
        ErrorCase{R"({"tunnels":[{"listen":{"port":443.0}}]})",
                  R"(cannot read number 443.0 as integer at "tunnels[0].listen.port")"},
        ErrorCase{R"({"tunnels":[{"connect":{"tls":"true"}}]})",
                  R"(cannot read string as boolean at "tunnels[0].connect.tls")"},
        ErrorCase{R"({"tunnels":[{"connect":{"tls":1}}]})",
                  R"(cannot read number 1 as boolean at "tunnels[0].connect.tls")"},
        ErrorCase{R"({"user":5})", R"(cannot read number 5 as string at "user")"},
        ErrorCase{R"({"group":true})", R"(cannot read true as string at "group")"},
        ErrorCase{R"({"tunnels":{}})", R"(cannot read object as array at "tunnels")"},
        ErrorCase{R"({"tunnels":[{"listen":[]}]})",
                  R"(cannot read array as object at "tunnels[0].listen")"},
        ErrorCase{R"({"tunnels":[{"listen":{"ca":["a",{}]}}]})",
                  R"(cannot read object as string at "tunnels[0].listen.ca[1]")"},
        ErrorCase{R"({"tunnels":[{"listen":{"ca_pem":5}}]})",
                  R"(cannot read number 5 as array at "tunnels[0].listen.ca_pem")"}));

// Syntax errors come from the tokeniser; the byte position (from 1) leads.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ConfigReadError,
    testing::Values(
        ErrorCase{"",
                  "syntax error at byte 1 while parsing value - unexpected end of input; expected "
                  "'[', '{', or a literal"},
        ErrorCase{
            "{} x",
            "syntax error at byte 4 while parsing value - invalid literal; last read: '{} x'; "
            "expected end of input"},
        ErrorCase{"{}{}",
                  "syntax error at byte 3 while parsing value - unexpected '{'; expected end of "
                  "input"},
        // A syntax error is reported even after an earlier wrong type.
        ErrorCase{R"({"user":5,"group":})",
                  "syntax error at byte 19 while parsing value - unexpected '}'; expected '[', "
                  "'{', or a literal"},
        ErrorCase{R"({"user":"a\ud800"})",
                  "syntax error at byte 17 while parsing value - invalid string: surrogate "
                  "U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '\"a\\ud800\"'"},
        ErrorCase{"{\"user\":\"\xFF\"}",
                  "syntax error at byte 10 while parsing value - invalid string: ill-formed UTF-8 "
                  "byte; last read: '\"\xFF'"},
        ErrorCase{R"({"a":1e400})", "syntax error at byte 10: number overflow parsing '1e400'"}));

// Decodes one text in both forms. The external form handles the keys of the embedded texts as
// unknown ones and skips them, while the internal form stores them.
TEST(ConfigExternalForm, LeavesOutEmbeddedTexts) {
    // Embedded texts stand in three places: inside a certificate pair, in the list of the
    // listening side, and in that of the connecting side, whose key is in capitals to show that
    // case does not matter here either.
    const std::string text = R"({"tunnels":[{
        "listen":{"certs":[{"cert":"c","cert_pem":"P","key_pem":"K","passphrase":"p"}],
                  "ca_pem":[{"cert":"a","cert_pem":"A"}]},
        "connect":{"CA_PEM":[{"cert_pem":"B"}]}}]})";
    // What the external form keeps of the pair: the file name and the passphrase, which is not one
    // of the embedded texts.
    const CertKeyPair external{.CertFile = "c", .Passphrase = "p"};
    // Copied from the external pair, so the two expected records can differ only in the two texts
    // set next.
    CertKeyPair internal = external;
    internal.CertPem = "P";
    internal.KeyPem = "K";

    // CADatas is expected to be absent on both sides, not present and empty, because its key was
    // never recognised.
    EXPECT_EQ(decoded(text, Form::External),
              withTunnels({Tunnel{.Listen = {.Certs = std::vector{external}}}}));
    // The connecting side's entry has no "cert" key, so its name stays empty and only the text "B"
    // is set.
    EXPECT_EQ(decoded(text, Form::Internal),
              withTunnels({Tunnel{.Listen = {.Certs = std::vector{internal},
                                             .CADatas = std::vector{CertItem{"a", "A"}}},
                                  .Connect = {.CADatas = std::vector{CertItem{"", "B"}}}}}));
    // Unknown in the external form, so not even its type is looked at.
    EXPECT_EQ(decoded(R"({"tunnels":[{"listen":{"ca_pem":5}}]})", Form::External),
              withTunnels({Tunnel{}}));
}

// A string and the JSON expected for it, surrounding quotes included.
struct EscapeCase {
    std::string in;
    std::string out;
    // Shows the expected output, in which bytes below 0x20 and ill-formed sequences already stand
    // as escapes; the input holds them raw.
    friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.out; }
};

class JsonStringEscape : public testing::TestWithParam<EscapeCase> {};

TEST_P(JsonStringEscape, Writes) {
    EXPECT_EQ(encodeJsonString(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, JsonStringEscape,
    testing::Values(EscapeCase{"", R"("")"}, EscapeCase{"a<b&c", R"("a\u003cb\u0026c")"},
                    EscapeCase{"<x>", R"("\u003cx\u003e")"},
                    EscapeCase{"q\"b\\s/", R"("q\"b\\s/")"}, EscapeCase{"\n\r\t", R"("\n\r\t")"},
                    EscapeCase{std::string("\x00\x01\b\f\x1f\x7f", 6),
                               R"("\u0000\u0001\u0008\u000c\u001f)"
                               "\x7f\""},
                    // Valid UTF-8 stays as it is, but for the two line separators.
                    EscapeCase{"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD",
                               "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
                    EscapeCase{"a\xE2\x80\xA8"
                               "b\xE2\x80\xA9",
                               R"("a\u2028b\u2029")"},
                    // Every byte that belongs to no valid sequence is replaced.
                    EscapeCase{"\xFF"
                               "a\x80",
                               R"("\ufffda\ufffd")"},
                    EscapeCase{"\xE2\x82", R"("\ufffd\ufffd")"},                      // cut off
                    EscapeCase{"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
                    EscapeCase{"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
                    EscapeCase{"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // > U+10FFFF
                    EscapeCase{"\xE2\x80\xA8\xE2\x80", R"("\u2028\ufffd\ufffd")"}));

// Shared by the layout tests. Its lists come in three states, filled (Listen.Certs), present but
// empty (Listen.CACerts) and absent (Connect.Certs), so that both [] and null appear in the
// output.
Config smallConfig() {
    return Config{
        .User = "nobody",
        .Tunnels = std::vector{Tunnel{
            .Listen = {.Addr = "0.0.0.0",
                       .Port = 443,
                       .Certs = std::vector{CertKeyPair{
                           .CertFile = "a.pem", .KeyFile = "a.key", .Passphrase = "pw"}},
                       .CACerts = Strings{}},
            .Connect = {.Addr = "127.0.0.1", .Port = 80, .Timeout = 5, .ConnectTLS = true}}}};
}

// An empty indent gives one line with no space after colons or commas. Unset strings, numbers and
// lists are still written, as "", 0 and null, in a fixed key order.
TEST(ConfigWrite, CompactLayout) {
    EXPECT_EQ(
        encodeConfig(smallConfig(), Form::Internal, ""),
        R"({"user":"nobody","group":"","tunnels":[{"listen":{"address":"0.0.0.0","port":443,"certs":[{"cert":"a.pem","key":"a.key","cert_pem":"","key_pem":"","passphrase":"pw"}],"client-auth":"","client-verify":"","ca":[],"ca_pem":null,"custom":""},"connect":{"address":"127.0.0.1","port":80,"timeout":5,"tls":true,"server-name":"","certs":null,"server-verify":"","ca":null,"ca_pem":null,"custom":""}}]})");
}

// The indent string is repeated once for each level, so "passphrase", six levels deep, has six
// spaces before it. An empty list stays on its line as [], and no line end follows the last brace.
TEST(ConfigWrite, OneSpaceInternal) {
    EXPECT_EQ(encodeConfig(smallConfig(), Form::Internal, " "), R"({
 "user": "nobody",
 "group": "",
 "tunnels": [
  {
   "listen": {
    "address": "0.0.0.0",
    "port": 443,
    "certs": [
     {
      "cert": "a.pem",
      "key": "a.key",
      "cert_pem": "",
      "key_pem": "",
      "passphrase": "pw"
     }
    ],
    "client-auth": "",
    "client-verify": "",
    "ca": [],
    "ca_pem": null,
    "custom": ""
   },
   "connect": {
    "address": "127.0.0.1",
    "port": 80,
    "timeout": 5,
    "tls": true,
    "server-name": "",
    "certs": null,
    "server-verify": "",
    "ca": null,
    "ca_pem": null,
    "custom": ""
   }
  }
 ]
})");
}

// The same record in the external form: "cert_pem", "key_pem" and "ca_pem" are left out entirely,
// not written as "" or null, while the passphrase remains. Six levels now make 24 spaces.
TEST(ConfigWrite, FourSpacesExternal) {
    EXPECT_EQ(encodeConfig(smallConfig(), Form::External, "    "), R"({
    "user": "nobody",
    "group": "",
    "tunnels": [
        {
            "listen": {
                "address": "0.0.0.0",
                "port": 443,
                "certs": [
                    {
                        "cert": "a.pem",
                        "key": "a.key",
                        "passphrase": "pw"
                    }
                ],
                "client-auth": "",
                "client-verify": "",
                "ca": [],
                "custom": ""
            },
            "connect": {
                "address": "127.0.0.1",
                "port": 80,
                "timeout": 5,
                "tls": true,
                "server-name": "",
                "certs": null,
                "server-verify": "",
                "ca": null,
                "custom": ""
            }
        }
    ]
})");
}

// String() indents by four spaces and must keep an absent list (null) apart from an empty one
// ([]), as the decoder does.
TEST(ConfigWrite, StringOfEmptyRecord) {
    EXPECT_EQ(Config{}.String(),
              "{\n    \"user\": \"\",\n    \"group\": \"\",\n    \"tunnels\": null\n}");
    EXPECT_EQ(Config{.Tunnels = std::vector<Tunnel>{}}.String(),
              "{\n    \"user\": \"\",\n    \"group\": \"\",\n    \"tunnels\": []\n}");
}

// The name is for display only as far as these cases go: "::1" gets no brackets, giving "::1:443",
// and a port of -1 is printed as it is, without a range check.
TEST(TunnelName, JoinsAddressesAndPorts) {
    EXPECT_EQ(Tunnel{}.Name(), "<:0 -> :0>");
    Tunnel t = listenOn("0.0.0.0", 443);
    // Assigns the whole Connect record, so fields not named here return to their defaults.
    t.Connect = {.Addr = "127.0.0.1", .Port = 80};
    EXPECT_EQ(t.Name(), "<0.0.0.0:443 -> 127.0.0.1:80>");
    t.Listen.Addr = "::1";
    t.Connect.Port = -1;
    EXPECT_EQ(t.Name(), "<::1:443 -> 127.0.0.1:-1>");
}

// Every field set, with texts that need escapes.
Config fullConfig() {
    // Brings together the escape rules: quote, backslash, the three HTML characters, short
    // escapes, the control byte 0x01, a two-byte character that stays raw, and both line
    // separators. The space after \x01 also ends that hex escape.
    const std::string tricky = "p\"w\\ <>&\t\n\r\x01 \xC3\xA9 \xE2\x80\xA8\xE2\x80\xA9 /";
    const CertKeyPair pair{.CertFile = "srv.pem",
                           .KeyFile = "srv.key",
                           .CertPem = "-----BEGIN CERTIFICATE-----\nMII\n",
                           .KeyPem = "key\r\n",
                           .Passphrase = tricky};
    // Connect.Certs and Connect.CADatas are present but empty while Connect.CACerts is absent, and
    // the pair list and CACerts each end in an empty element. A round trip that mixed up these
    // states, or dropped empty elements, would fail.
    const Tunnel full{.Listen = {.Addr = "::1",
                                 .Port = kMax,
                                 .Certs = std::vector{pair, CertKeyPair{}},
                                 .ClientAuth = "required",
                                 .ClientVerify = "cert",
                                 .CACerts = Strings{"ca.pem", ""},
                                 .CADatas = std::vector{CertItem{"ca.pem", tricky}},
                                 .Custom = "min=tls1.2"},
                      .Connect = {.Addr = "backend",
                                  .Port = -1,
                                  .Timeout = kMin,
                                  .ConnectTLS = true,
                                  .ServerName = tricky,
                                  .Certs = std::vector<CertKeyPair>{},
                                  .ServerVerify = "skip",
                                  .CADatas = std::vector<CertItem>{},
                                  .Custom = "x"}};
    // The second tunnel is a default one, so its lists are absent; code that walks this record has
    // to test a list before using it.
    return Config{.User = "nobody", .Group = tricky, .Tunnels = std::vector{full, Tunnel{}}};
}

// Builds the record expected from the external form by removing what that form does not write,
// then compares both forms after writing and reading.
TEST(ConfigRoundTrip, DecodesWhatItEncodes) {
    Config external = fullConfig();
    for (Tunnel& t : *external.Tunnels) {
        // Reset and not cleared: the external form does not write this list, so it reads back as
        // absent, and an empty list would not compare equal.
        t.Listen.CADatas.reset();
        t.Connect.CADatas.reset();
        // Loops over pointers so that the lists inside the record are changed, not copies of them.
        for (auto* certs : {&t.Listen.Certs, &t.Connect.Certs}) {
            if (!*certs) continue;  // a default tunnel has no list
            for (CertKeyPair& pair : **certs) {
                // Only the texts go. The pair itself stays in the list, because the external form
                // still writes its other fields.
                pair.CertPem.clear();
                pair.KeyPem.clear();
            }
        }
    }
    // Covers the compact layout and two indented ones, so white space between tokens must not
    // alter the result.
    for (const char* indent : {"", " ", "    "}) {
        EXPECT_EQ(decoded(encodeConfig(fullConfig(), Form::Internal, indent)), fullConfig())
            << "indent '" << indent << "'";
        // Both calls name the external form, and the expected record lacks the embedded texts
        // because they were never written.
        EXPECT_EQ(decoded(encodeConfig(fullConfig(), Form::External, indent), Form::External),
                  external)
            << "indent '" << indent << "'";
    }
    // decoded() reads the internal form by default, so this also shows that String() writes the
    // embedded texts.
    EXPECT_EQ(decoded(fullConfig().String()), fullConfig());
}

// Keys beyond the original format: read in any case, absent unless set, and
// written only where set, so that a configuration without them is written as
// it always was.
TEST(ConfigExtensions, ReadWrittenOnlyWhenSet) {
    const std::string text =
        R"({"tunnels":[{"listen":{"Handshake-Timeout":5,"max-connections":0,"accept-proxy":true},)"
        R"("connect":{"proxy-protocol":"V2"},"idle-timeout":300,"log-handshake-failures":false}]})";
    Tunnel want;
    want.Listen.HandshakeTimeout = 5;
    // Zero and, further down, false are set on purpose: they equal what the accessors give when
    // nothing is set, yet must be written because the keys were present.
    want.Listen.MaxConnections = 0;
    want.Listen.AcceptProxy = true;
    // The value is matched in any case too: "V2" is read here and written back as "v2".
    want.Connect.ProxyProtocol = ProxyVersion::V2;
    want.IdleTimeout = 300;
    want.LogHandshakeFailures = false;
    const Config cfg = decoded(text);
    EXPECT_EQ(cfg, withTunnels({want}));
    // The additional keys follow the existing ones of their object: after "custom" on either side,
    // and after "connect" in the tunnel itself.
    EXPECT_EQ(encodeConfig(cfg, Form::External, ""),
              R"({"user":"","group":"","tunnels":[{"listen":{"address":"","port":0,"certs":null,)"
              R"("client-auth":"","client-verify":"","ca":null,"custom":"","handshake-timeout":5,)"
              R"("max-connections":0,"accept-proxy":true},"connect":{"address":"","port":0,)"
              R"("timeout":0,"tls":false,"server-name":"","certs":null,"server-verify":"",)"
              R"("ca":null,"custom":"","proxy-protocol":"v2"},"idle-timeout":300,)"
              R"("log-handshake-failures":false}]})");
    EXPECT_EQ(decoded(encodeConfig(cfg, Form::Internal, " ")), cfg);

    // Unset, they give the defaults the engine runs with; null unsets them.
    const Config none = decoded(
        R"({"tunnels":[{"listen":{"handshake-timeout":5,"handshake-timeout":null},"idle-timeout":null}]})");
    // Equality with a default tunnel shows that null after 5 unset the handshake timeout, unlike
    // null for a plain string or number, which leaves the earlier value.
    EXPECT_EQ(none, withTunnels({Tunnel{}}));
    const Tunnel& plain = none.Tunnels->front();
    // The accessors supply the defaults: 60 seconds for the handshake and zero, false or None for
    // the others. The stored fields themselves remain unset.
    EXPECT_EQ(plain.Listen.handshakeTimeoutSeconds(), 60);
    EXPECT_EQ(plain.Listen.maxConnections(), 0);
    EXPECT_FALSE(plain.Listen.acceptProxy());
    EXPECT_EQ(plain.Connect.proxyVersion(), ProxyVersion::None);
    EXPECT_EQ(plain.idleTimeoutSeconds(), 0);
    EXPECT_FALSE(plain.logHandshakeFailures());
    // An empty string is accepted and gives None, the same version that proxyVersion() returns
    // when the key is absent.
    EXPECT_EQ(decoded(R"({"tunnels":[{"connect":{"proxy-protocol":""}}]})")
                  .Tunnels->front()
                  .Connect.ProxyProtocol,
              ProxyVersion::None);
}

// A list beyond the original format: an absent one is not even written null,
// and its embedded texts are those of the internal form only.
TEST(ConfigExtensions, ListsWrittenOnlyWhenSet) {
    const Config cfg = decoded(
        R"({"tunnels":[{"listen":{"CRL":["a.crl"],"crl_pem":[{"cert":"a.crl","cert_pem":"x"}]},)"
        R"("connect":{"crl":[]}}]})");
    Tunnel want;
    want.Listen.CRLFiles = std::vector<std::string>{"a.crl"};
    want.Listen.CRLDatas = std::vector<CertItem>{{"a.crl", "x"}};
    // Makes the list present but empty. It is written as "crl":[], whereas an absent list gets no
    // key at all.
    want.Connect.CRLFiles.emplace();
    EXPECT_EQ(cfg, withTunnels({want}));
    // The "crl_pem" entry was read but is missing here because this is the external form; "crl"
    // stands between "ca" and "custom".
    EXPECT_EQ(encodeConfig(cfg, Form::External, ""),
              R"({"user":"","group":"","tunnels":[{"listen":{"address":"","port":0,"certs":null,)"
              R"("client-auth":"","client-verify":"","ca":null,"crl":["a.crl"],"custom":""},)"
              R"("connect":{"address":"","port":0,"timeout":0,"tls":false,"server-name":"",)"
              R"("certs":null,"server-verify":"","ca":null,"crl":[],"custom":""}}]})");
    // The internal form does carry "crl_pem", so this round trip gives back the full record.
    EXPECT_EQ(decoded(encodeConfig(cfg, Form::Internal, " ")), cfg);
    EXPECT_EQ(decoded(R"({"tunnels":[{"listen":{"crl":["a.crl"],"crl":null}}]})"),
              withTunnels({Tunnel{}}));
}

// A value of the wrong type and a value outside the allowed set give different messages: 2 is no
// string, while "v3" is a string but no known version. "max-connections" has a narrower range than
// a plain integer, so -1 is refused there although it fits 32 bits. Keys directly in the tunnel
// have no "listen" or "connect" in their path.
INSTANTIATE_TEST_SUITE_P(
    Extensions, ConfigReadError,
    testing::Values(
        ErrorCase{R"({"tunnels":[{"listen":{"crl":"a.crl"}}]})",
                  R"(cannot read string as array at "tunnels[0].listen.crl")"},
        ErrorCase{R"({"tunnels":[{"listen":{"handshake-timeout":"5"}}]})",
                  R"(cannot read string as integer at "tunnels[0].listen.handshake-timeout")"},
        ErrorCase{
            R"({"tunnels":[{"listen":{"max-connections":-1}}]})",
            R"(number -1 is out of the range 0 to 2147483647 at "tunnels[0].listen.max-connections")"},
        ErrorCase{
            R"({"tunnels":[{"idle-timeout":2147483648}]})",
            R"(number 2147483648 is out of the 32-bit integer range at "tunnels[0].idle-timeout")"},
        ErrorCase{R"({"tunnels":[{"listen":{"accept-proxy":1}}]})",
                  R"(cannot read number 1 as boolean at "tunnels[0].listen.accept-proxy")"},
        ErrorCase{R"({"tunnels":[{"log-handshake-failures":"yes"}]})",
                  R"(cannot read string as boolean at "tunnels[0].log-handshake-failures")"},
        ErrorCase{R"({"tunnels":[{"half-close":0}]})",
                  R"(cannot read number 0 as boolean at "tunnels[0].half-close")"},
        ErrorCase{R"({"tunnels":[{"connect":{"proxy-protocol":"v3"}}]})",
                  R"(string "v3" is not "v1", "v2" or "" at "tunnels[0].connect.proxy-protocol")"},
        ErrorCase{R"({"tunnels":[{"connect":{"proxy-protocol":2}}]})",
                  R"(cannot read number 2 as string at "tunnels[0].connect.proxy-protocol")"},
        ErrorCase{R"({"tunnels":[{"connect":{"resume-sessions":"true"}}]})",
                  R"(cannot read string as boolean at "tunnels[0].connect.resume-sessions")"}));

// The status endpoint: a record of its own, written only when set, and
// written back as it was read.
TEST(ConfigExtensions, StatusEndpoint) {
    const Config tcp = decoded(R"({"STATUS":{"Address":"127.0.0.1","port":9180}})");
    // Compares the optional record with a value, so an absent Status fails here before the next
    // line dereferences it.
    EXPECT_EQ(tcp.Status, (StatusListen{.Addr = "127.0.0.1", .Port = 9180}));
    EXPECT_FALSE(tcp.Status->unixSocket());
    EXPECT_EQ(
        encodeConfig(tcp, Form::External, ""),
        R"({"user":"","group":"","tunnels":null,"status":{"address":"127.0.0.1","port":9180}})");
    // A repeated "status" replaces the earlier record, unlike "listen", which merges. Merging
    // would leave the path together with the address and port, a combination that is refused.
    const Config unix = decoded(R"({"status":{"address":"::1","port":1},"status":{"path":"/s"}})");
    EXPECT_EQ(unix.Status, (StatusListen{.Path = "/s"}));
    EXPECT_EQ(decoded(encodeConfig(unix, Form::Internal, " ")), unix);
    // Null after a record removes it again, leaving a configuration equal to an empty one.
    EXPECT_EQ(decoded(R"({"status":{"path":"/s"},"status":null})"), Config{});
    EXPECT_EQ(encodeConfig(Config{}, Form::External, ""),
              R"({"user":"","group":"","tunnels":null})");
}

// This record is stricter than the others: an unknown key is an error, and either a path alone or
// both address and port must be given. An empty path counts as given, so it is refused as not
// absolute. A port passes two checks: -1 fails the general range from 0, while 0 and 65536 pass
// that and fail 1 to 65535. The last case is a slash and 107 letters, 108 bytes, one over the
// limit; Linux socket paths have 108 bytes including the closing zero.
INSTANTIATE_TEST_SUITE_P(
    StatusEndpoint, ConfigReadError,
    testing::Values(
        ErrorCase{R"({"status":true})", R"(cannot read true as object at "status")"},
        ErrorCase{R"({"status":[]})", R"(cannot read array as object at "status")"},
        ErrorCase{R"({"status":{"path":"/s","mode":"0600"}})", R"(unknown key at "status.mode")"},
        ErrorCase{R"({"status":{"port":"9180","address":"127.0.0.1"}})",
                  R"(cannot read string as integer at "status.port")"},
        ErrorCase{R"({"status":{"path":5}})", R"(cannot read number 5 as string at "status.path")"},
        ErrorCase{R"({"status":{}})",
                  R"(neither "path" nor both "address" and "port" at "status")"},
        ErrorCase{R"({"status":{"address":"127.0.0.1"}})",
                  R"(neither "path" nor both "address" and "port" at "status")"},
        ErrorCase{R"({"status":{"path":"/s","address":"127.0.0.1","port":9180}})",
                  R"("path" given with "address" or "port" at "status")"},
        ErrorCase{R"({"status":{"path":"/s","port":9180}})",
                  R"("path" given with "address" or "port" at "status")"},
        ErrorCase{R"({"status":{"address":"localhost","port":9180}})",
                  R"(string "localhost" is not a numeric IP address at "status.address")"},
        ErrorCase{R"({"status":{"address":"","port":9180}})",
                  R"(string "" is not a numeric IP address at "status.address")"},
        ErrorCase{R"({"status":{"address":"127.0.0.1","port":0}})",
                  R"(number 0 is out of the range 1 to 65535 at "status.port")"},
        ErrorCase{R"({"status":{"address":"127.0.0.1","port":65536}})",
                  R"(number 65536 is out of the range 1 to 65535 at "status.port")"},
        ErrorCase{R"({"status":{"address":"127.0.0.1","port":-1}})",
                  R"(number -1 is out of the range 0 to 2147483647 at "status.port")"},
        ErrorCase{R"({"status":{"path":""}})",
                  R"(string "" is not an absolute path at "status.path")"},
        ErrorCase{R"({"status":{"path":"run/status.sock"}})",
                  R"(string "run/status.sock" is not an absolute path at "status.path")"},
        ErrorCase{R"({"status":{"path":"/)" + std::string(107, 'x') + R"("}})",
                  R"(string "/)" + std::string(107, 'x') +
                      R"(" is longer than 107 bytes at "status.path")"}));

}  // namespace
}  // namespace wc
