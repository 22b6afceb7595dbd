// Key pair decoding: chain order, the three unencrypted key forms, the
// pairing check, legacy encrypted keys made by the openssl tool, and the
// fill-byte rules of legacy decryption.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "tls/keypair.hpp"
#include "tls_support.hpp"

namespace wc {
namespace {

using test::CertSpec;
using test::KeyKind;
using test::makeCert;
using test::TestCert;

// Sends certificate and key texts through X509KeyPair and hand-built PEM blocks through
// decryptLegacyPem, then compares DER bytes, keys or exact error texts. The fixture makes its
// certificates once, and expectPair is the shared check for success. Keys encrypted by the openssl
// command show that decryption agrees with the real tool, while aes128Block encrypts chosen plain
// bytes, so that fill bytes can be wrong on purpose. The text below is shared by the tests that
// expect a key not to parse.
const std::string kParseFailure = "tls: failed to parse private key";

class KeyPairTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Issuers come before what they sign: inter needs ca, and ecLeaf needs inter.
        ca = new TestCert(makeCert({"Test CA", {}, true}));
        inter = new TestCert(makeCert({"Test Intermediate", {}, true}, ca));
        ecLeaf = new TestCert(makeCert({"ec.test", {"DNS:ec.test"}}, inter));
        rsaLeaf = new TestCert(makeCert({"rsa.test", {"DNS:rsa.test"}, false, KeyKind::Rsa}, ca));
    }
    static void TearDownTestSuite() {
        for (TestCert* c : {ca, inter, ecLeaf, rsaLeaf})
            delete c;
    }

    // Encrypts the key's traditional form with the openssl tool.
    static std::string encryptWithTool(const TestCert& tc, const std::string& cipherFlag,
                                       const std::string& pass) {
        // The directory has to outlive both the tool's run and the read of enc.pem in the return
        // statement.
        test::TempDir dir;
        const std::string plain = dir.write("plain.pem", test::traditionalPem(tc.key.get()));
        const std::string out = dir.path() + "/enc.pem";
        // The tool has a subcommand for each key type, so the key decides between rsa and ec.
        const bool rsa = EVP_PKEY_is_a(tc.key.get(), "RSA");
        // Naming a provider stops OpenSSL from loading the default one by itself, so both are
        // named: legacy for DES-CBC, default for the rest.
        std::vector<std::string> argv = {"openssl",   rsa ? "rsa" : "ec", "-provider",    "legacy",
                                         "-provider", "default",          "-in",          plain,
                                         cipherFlag,  "-passout",         "pass:" + pass, "-out",
                                         out};
        // Without this flag openssl rsa may write PKCS #8, whose encrypted form has no DEK-Info
        // header.
        if (rsa) argv.push_back("-traditional");
        test::runCommand(argv);
        return dir.read("enc.pem");
    }

    static void expectPair(const Result<KeyPair>& kp, const TestCert& leaf) {
        // ASSERT macros return without a value, so this helper has to stay void. They end the
        // helper, not the test that calls it.
        ASSERT_TRUE(kp.ok()) << kp.error()->text;
        EXPECT_EQ(test::derOf(kp->leaf()), test::derOf(leaf.cert.get()));
        // EVP_PKEY_eq can also return negative values for keys it cannot compare, hence the exact
        // test for 1.
        EXPECT_EQ(EVP_PKEY_eq(kp->key.get(), leaf.key.get()), 1);
    }

    // These start as null, and deleting null does nothing, so TearDownTestSuite copes with one
    // that was not made.
    static inline TestCert* ca = nullptr;
    static inline TestCert* inter = nullptr;
    static inline TestCert* ecLeaf = nullptr;
    static inline TestCert* rsaLeaf = nullptr;
};

TEST_F(KeyPairTest, ChainKeepsTheOrderOfTheText) {
    // Other blocks between the certificates are passed over.
    const std::string chain =
        ecLeaf->certPem + "junk line\n" + test::pkcs8Pem(inter->key.get()) + inter->certPem;
    auto kp = X509KeyPair(chain, ecLeaf->keyPem, "");
    expectPair(kp, *ecLeaf);
    // The leaf and the intermediate: neither the junk line nor the key block between them may add
    // an entry.
    ASSERT_EQ(kp->chain.size(), 2u);
    EXPECT_EQ(test::derOf(kp->chain[1].get()), test::derOf(inter->cert.get()));
}

TEST_F(KeyPairTest, UnencryptedKeyForms) {
    struct Case {
        const char* form;
        const TestCert* leaf;
        std::string key;
        const char* blockType;
    };
    const Case cases[] = {
        {"PKCS #1", rsaLeaf, test::traditionalPem(rsaLeaf->key.get()), "RSA PRIVATE KEY"},
        {"PKCS #8 RSA", rsaLeaf, rsaLeaf->keyPem, "PRIVATE KEY"},
        {"PKCS #8 EC", ecLeaf, ecLeaf->keyPem, "PRIVATE KEY"},
        {"SEC 1", ecLeaf, test::traditionalPem(ecLeaf->key.get()), "EC PRIVATE KEY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        // Makes sure the helper really wrote the form the row names; otherwise two rows could test
        // the same form unnoticed.
        ASSERT_NE(c.key.find(std::string("-----BEGIN ") + c.blockType + "-----"),
                  std::string::npos);
        // Text after the first block is ignored.
        expectPair(X509KeyPair(c.leaf->certPem, c.key + "trailing\n" + ca->keyPem, ""), *c.leaf);
    }
}

TEST_F(KeyPairTest, Failures) {
    test::TempDir dir;
    // With -genkey the tool writes an EC PARAMETERS block ahead of the key, which gives a text
    // whose first block is not a key.
    const std::string withParams =
        test::runCommand({"openssl", "ecparam", "-name", "prime256v1", "-genkey"});
    ASSERT_NE(withParams.find("BEGIN EC PARAMETERS"), std::string::npos);
    // Encrypted with the same pass phrase that its row hands over, so the failure comes from the
    // form of the key and not from a wrong phrase.
    const std::string encryptedPkcs8 =
        test::runCommand({"openssl", "pkcs8", "-topk8", "-in", dir.write("k.pem", ecLeaf->keyPem),
                          "-passout", "pass:secret"});
    ASSERT_NE(encryptedPkcs8.find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);

    struct Case {
        const char* what;
        std::string cert, key, pass, error;
    };
    // In the first two rows both texts parse and the pairing check alone fails, once for another
    // key and once for another key type.
    const Case cases[] = {
        {"key of another certificate", ecLeaf->certPem, inter->keyPem, "",
         "tls: private key does not match public key"},
        {"key of another type", rsaLeaf->certPem, ecLeaf->keyPem, "",
         "tls: private key does not match public key"},
        {"no PEM block in the key text", ecLeaf->certPem, "not a key", "",
         "tls: no private key found in the key text"},
        {"no certificate", ecLeaf->keyPem, ecLeaf->keyPem, "",
         "tls: no certificate found in the certificate text"},
        {"first key block is EC parameters", ecLeaf->certPem, withParams, "",
         "tls: the key text begins with a EC PARAMETERS block, not a private key"},
        {"certificate given as the key", ecLeaf->certPem, ecLeaf->certPem, "",
         "tls: the key text begins with a CERTIFICATE block, not a private key"},
        {"encrypted PKCS #8 is not decrypted", ecLeaf->certPem, encryptedPkcs8, "secret",
         kParseFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto kp = X509KeyPair(c.cert, c.key, c.pass);
        ASSERT_FALSE(kp.ok());
        EXPECT_EQ(kp.error()->text, c.error);
    }
}

TEST_F(KeyPairTest, LegacyEncryptedKeys) {
    struct Case {
        const char* flag;
        const char* dekCipher;
        const TestCert* leaf;
    };
    const Case cases[] = {
        {"-aes256", "AES-256-CBC", rsaLeaf}, {"-aes192", "AES-192-CBC", ecLeaf},
        {"-aes128", "AES-128-CBC", ecLeaf},  {"-des3", "DES-EDE3-CBC", rsaLeaf},
        {"-des", "DES-CBC", ecLeaf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag);
        const std::string key = encryptWithTool(*c.leaf, c.flag, "s3cret pass");
        // Also shows that the tool wrote the legacy form, since the DEK-Info name is what selects
        // the cipher for decryption.
        ASSERT_NE(key.find(std::string("DEK-Info: ") + c.dekCipher + ","), std::string::npos);
        expectPair(X509KeyPair(c.leaf->certPem, key, "s3cret pass"), *c.leaf);

        // A wrong pass phrase leaves fill bytes that look valid about once
        // in 256 tries; then the key does not parse instead. Never a pair.
        int incorrect = 0;
        // Empty, cut short, changed in case and unrelated: each phrase derives another key, so the
        // decrypted bytes are noise.
        for (const char* wrong : {"", "s3cret", "S3cret pass", "wrong"}) {
            auto kp = X509KeyPair(c.leaf->certPem, key, wrong);
            ASSERT_FALSE(kp.ok());
            if (kp.error()->text == kIncorrectPassword) {
                ++incorrect;
            } else {
                EXPECT_EQ(kp.error()->text, kParseFailure);
            }
        }
        // For this to fail, all four phrases must hit valid-looking fill: at 1 in 256 each, about
        // one chance in four billion.
        EXPECT_GE(incorrect, 1);
    }
}

// Builds an AES-128-CBC block of chosen plain bytes, keyed from the pass
// phrase and the IV as legacy PEM encryption does.
PemBlock aes128Block(const std::string& plain, const std::string& pass, std::string iv) {
    unsigned char key[16];
    const auto* ivp = reinterpret_cast<const unsigned char*>(iv.data());
    // One MD5 round over pass phrase and salt yields 16 bytes, just the key AES-128 needs.
    // EVP_BytesToKey reads eight salt bytes, so passing the whole IV uses its first half, as
    // legacy PEM does. The last argument is null because the IV is given, not derived.
    EVP_BytesToKey(EVP_aes_128_cbc(), EVP_md5(), ivp,
                   reinterpret_cast<const unsigned char*>(pass.data()),
                   static_cast<int>(pass.size()), 1, key, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, ivp);
    // With padding on, the library would add correct fill of its own. With it off, the plain text
    // must be whole blocks, and EVP_EncryptUpdate writes them all, so no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::string out(plain.size(), '\0');
    int n = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    static const char hex[] = "0123456789ABCDEF";
    std::string ivHex;
    // Two digits for each byte, high half first: '0' is 0x30 and gives "30". The unsigned type
    // keeps the index from going negative for bytes above 0x7F.
    for (unsigned char ch : iv)
        ivHex += {hex[ch >> 4], hex[ch & 15]};
    return PemBlock{"EC PRIVATE KEY",
                    {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-128-CBC," + ivHex}},
                    out};
}

TEST(LegacyDecryption, FillBytes) {
    const std::string iv = "0123456789abcdef";
    // Thirteen bytes leave room for three more in a 16-byte block, so the plain texts below are
    // whole blocks: 13 + 3 = 16, or 13 + 3 + 16 = 32.
    const std::string body(13, 'k');
    struct Case {
        const char* what;
        std::string plain;
        std::optional<std::string> result;  // nullopt: wrong pass phrase
    };
    // The last byte n says how many bytes to drop, must lie in 1 to 16, and the last n bytes must
    // all equal n. In the second row 0x10 drops the whole last block, and the three 0x03 bytes
    // before it stay as content. 0x11 is 17, one too many. The row with a zero byte gives its
    // length, since a plain literal would end there.
    const Case cases[] = {
        {"three fill bytes", body + "\x03\x03\x03", body},
        {"a whole block of fill", body + "\x03\x03\x03" + std::string(16, '\x10'),
         body + "\x03\x03\x03"},
        {"last byte zero", body + std::string("\x03\x03\x00", 3), std::nullopt},
        {"last byte above the block size", body + "\x11\x11\x11", std::nullopt},
        {"fill bytes that differ", body + "\x03\x02\x03", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto plain = decryptLegacyPem(aes128Block(c.plain, "pw", iv), "pw");
        if (c.result) {
            ASSERT_TRUE(plain.ok()) << plain.error()->text;
            EXPECT_EQ(*plain, *c.result);
        } else {
            ASSERT_FALSE(plain.ok());
            // The phrase is right in these rows too: the fill bytes alone decide which error comes
            // back.
            EXPECT_EQ(plain.error()->text, kIncorrectPassword);
        }
    }
}

TEST(LegacyDecryption, MalformedBlocksAreNotWrongPassPhrases) {
    // One block made of fill alone, so the bytes are valid and each row below fails for its own
    // defect.
    const PemBlock good = aes128Block(std::string(16, '\x10'), "pw", "0123456789abcdef");
    // "AES-128-CBC," is 12 characters long; what follows is the IV as 32 hexadecimal digits.
    const std::string ivHex = good.header("DEK-Info")->substr(12);
    struct Case {
        const char* what;
        std::string dek;
        std::string bytes;
        std::string error;
    };
    // Each row changes one thing. XY replaces two digits, so the length stays right; substr(16)
    // leaves 16 digits, an IV of 8 bytes; substr(1) leaves 15 of the 16 data bytes.
    const Case cases[] = {
        {"no comma", "AES-128-CBC", good.bytes, "x509: malformed DEK-Info header"},
        {"unknown cipher", "AES-128-CTR," + ivHex, good.bytes, "x509: unknown encryption mode"},
        {"cipher name in lower case", "aes-128-cbc," + ivHex, good.bytes,
         "x509: unknown encryption mode"},
        {"IV not hexadecimal", "AES-128-CBC,XY" + ivHex.substr(2), good.bytes,
         "x509: malformed DEK-Info IV"},
        {"IV of DES size", "AES-128-CBC," + ivHex.substr(16), good.bytes,
         "x509: incorrect IV size"},
        {"partial block", "AES-128-CBC," + ivHex, good.bytes.substr(1),
         "x509: encrypted PEM data is not a whole number of blocks"},
        {"no data", "AES-128-CBC," + ivHex, "",
         "x509: encrypted PEM data is not a whole number of blocks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PemBlock block{"EC PRIVATE KEY", {{"DEK-Info", c.dek}}, c.bytes};
        auto plain = decryptLegacyPem(block, "pw");
        ASSERT_FALSE(plain.ok());
        EXPECT_EQ(plain.error()->text, c.error);
    }
}

TEST(LegacyDecryptionDeathTest, DesWithoutTheLegacyProvider) {
    // This style runs the test program anew for the child, so a legacy provider loaded by an
    // earlier test is not there already and OPENSSL_MODULES takes effect.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An 8-byte IV and two whole DES blocks: the block is well formed, so the provider is all that
    // can be missing.
    const PemBlock block{
        "RSA PRIVATE KEY", {{"DEK-Info", "DES-CBC,0011223344556677"}}, std::string(16, 'x')};
    // The child leaves with code 0 whether decryption worked or not, so the text on stderr
    // decides. The brackets mark where the error text begins and ends, and _Exit skips the exit
    // handlers.
    EXPECT_EXIT(
        {
            setenv("OPENSSL_MODULES", "/nonexistent", 1);
            auto plain = decryptLegacyPem(block, "pw");
            fprintf(stderr, "[%s]", plain.ok() ? "decrypted" : plain.error()->text.c_str());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "\\[x509: DES-CBC decryption needs the OpenSSL legacy provider, which could not be "
        "loaded\\]");
}

}  // namespace
}  // namespace wc
