// Secrets are wiped before their memory goes. These tests watch the memory
// that the code under test gives back: this program replaces the global
// operator new and delete, and while a test watches for a secret, every block
// given back is searched for it before it is freed. Texts that stand inside
// an object (short ones) are looked for in the object's own bytes once it is
// destroyed or moved from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "common/file.hpp"
#include "common/secret.hpp"
#include "config/location.hpp"
#include "config/model.hpp"
#include "config/preprocess.hpp"
#include "term/password.hpp"
#include "tls/tickets.hpp"

namespace {

// The secret the current test watches for, and the blocks found holding it.
std::string_view gWatched;
int gFreedHolding = 0;

void inspect(void* block, std::size_t size) {
    if (gWatched.empty() || block == nullptr) return;
    if (::memmem(block, size, gWatched.data(), gWatched.size()) != nullptr) ++gFreedHolding;
}

}  // namespace

// New blocks start zeroed, so that bytes a block never wrote (stale ones from
// an earlier test, say) are never taken for a copy it left. None of the three
// is inlined, so that the compiler never pairs a new expression with free.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (void* block = std::calloc(1, size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void* block) noexcept {
    inspect(block, block ? ::malloc_usable_size(block) : 0);
    std::free(block);
}

[[gnu::noinline]] void operator delete(void* block, std::size_t size) noexcept {
    inspect(block, size);
    std::free(block);
}

namespace wc {
namespace {

// Longer than a text that fits inside a string object.
constexpr std::string_view kSecret = "correct-horse-battery-staple-7f3a";
// Short enough to stand inside one.
constexpr std::string_view kShortSecret = "pin-7f3a";

// Counts the freed blocks that hold `secret` while it lives.
class FreedBlocks {
  public:
    explicit FreedBlocks(std::string_view secret) {
        gWatched = secret;
        gFreedHolding = 0;
    }
    ~FreedBlocks() { gWatched = {}; }
    FreedBlocks(const FreedBlocks&) = delete;
    FreedBlocks& operator=(const FreedBlocks&) = delete;

    int holdingSecret() const { return gFreedHolding; }
};

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

bool holds(const void* bytes, std::size_t size, std::string_view secret) {
    return ::memmem(bytes, size, secret.data(), secret.size()) != nullptr;
}

// The bytes of a T once `use` has filled it and it has been destroyed.
template <class T, class Use>
bool holdsAfterDestruction(Use use, std::string_view secret) {
    alignas(T) unsigned char storage[sizeof(T)];
    T* object = new (storage) T();
    use(*object);
    object->~T();
    return holds(storage, sizeof storage, secret);
}

TEST(Wipe, WipesTheTextAndTheRestOfItsBuffer) {
    std::string text(kSecret);
    text.resize(4);
    wipe(text);
    EXPECT_EQ(text.size(), 4u);
    EXPECT_EQ(std::string_view(text.data(), text.capacity()), std::string(text.capacity(), '\0'));
}

TEST(Wipe, SecretTextWipesEveryBufferItLetsGo) {
    FreedBlocks freed(kSecret);
    {
        SecretText grown;
        for (int i = 0; i < 200; ++i)
            grown += kSecret;
        SecretText moved(std::move(grown));
        SecretText assigned;
        assigned += kSecret;
        assigned = std::move(moved);
        EXPECT_EQ(assigned.view().size(), 200 * kSecret.size());
    }
    EXPECT_EQ(freed.holdingSecret(), 0);
}

TEST(Wipe, ShortSecretTextLeavesNothingInItsObject) {
    EXPECT_FALSE(holdsAfterDestruction<SecretText>([](SecretText& text) { text += kShortSecret; },
                                                   kShortSecret));
    SecretText from;
    from += kShortSecret;
    const SecretText to(std::move(from));
    EXPECT_EQ(to.view(), kShortSecret);
    EXPECT_FALSE(holds(&from, sizeof from, kShortSecret));
}

TEST(Wipe, PasswordAnswerWipesItsTextAndWhatAMoveLeavesWithIt) {
    EXPECT_FALSE(holdsAfterDestruction<PasswordAnswer>(
        [](PasswordAnswer& answer) { answer.text = kShortSecret; }, kShortSecret));
    PasswordAnswer from;
    from.text = kShortSecret;
    const PasswordAnswer to(std::move(from));
    EXPECT_EQ(to.text, kShortSecret);
    EXPECT_FALSE(holds(&from, sizeof from, kShortSecret));

    FreedBlocks freed(kSecret);
    {
        // A configured pass phrase that a typed one replaces: its buffer goes
        // to the answer, which wipes it.
        std::string passphrase(kSecret);
        PasswordAnswer typed;
        typed.text = "typed-at-the-prompt-after-a-wrong-one";
        passphrase = std::move(typed.text);
        EXPECT_EQ(passphrase, "typed-at-the-prompt-after-a-wrong-one");
        wipe(passphrase);
    }
    EXPECT_EQ(freed.holdingSecret(), 0);
}

// Descriptor 0 becomes a pipe holding `input` for the test's lifetime.
class StdinPipe {
  public:
    explicit StdinPipe(std::string_view input) : saved_(::dup(STDIN_FILENO)) {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        EXPECT_EQ(::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20) >= 0, true);
        EXPECT_EQ(::write(ends[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        ::close(ends[1]);
        ::dup2(ends[0], STDIN_FILENO);
        ::close(ends[0]);
    }
    ~StdinPipe() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }
    StdinPipe(const StdinPipe&) = delete;
    StdinPipe& operator=(const StdinPipe&) = delete;

  private:
    int saved_;
};

TEST(Wipe, TheTypedPassPhraseLeavesNoCopy) {
    // Longer than the prompt's first buffer, and trimmed at both ends.
    const std::string phrase = repeated(kSecret, 300);
    StdinPipe input("  " + phrase + " \t\n");
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    {
        FreedBlocks freed(kSecret);
        {
            const PasswordAnswer answer = GetPassword("", devNull);
            EXPECT_FALSE(answer.error);
            EXPECT_TRUE(answer.text == phrase);
        }
        EXPECT_EQ(freed.holdingSecret(), 0);
    }
    ::close(devNull);
}

// A temporary directory, removed with its files.
class WipeFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "wipe-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        for (const std::string& path : written_)
            ::unlink(path.c_str());
        ::rmdir(dir_.c_str());
    }

    std::string write(const std::string& name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        written_.push_back(path);
        return path;
    }

    std::string dir_;
    std::vector<std::string> written_;
};

TEST_F(WipeFiles, PreprocessingLeavesNoCopyButTheResult) {
    // Pass phrases in comments, in plain and in continued lines, in the file
    // and in one it includes.
    const std::string secrets = repeated(kSecret, 40);
    const std::string pair = "{\"key\": \"k.pem\", \"passphrase\": \"" + secrets + "\"}";
    write("pairs.json", repeated(pair + ",\n", 50) + pair + "\n");
    const std::string text = repeated("# " + secrets + "\n", 50) + "{\n\"user\": \"" + secrets +
                             " \\\n         " + secrets + "\",\n\"certs\": [\n%pairs.json\n]\n}\n";
    const std::string continued = secrets + secrets;
    FreedBlocks freed(kSecret);
    {
        Result<std::string> json = PreprocessJson(text, write("c.json", text));
        ASSERT_TRUE(json);
        EXPECT_NE(json->find(continued), std::string::npos);
        EXPECT_NE(json->find(pair), std::string::npos);
        wipe(*json);
    }
    EXPECT_EQ(freed.holdingSecret(), 0);
}

TEST_F(WipeFiles, ReadingAConfigurationLeavesNoCopyOfItsText) {
    // Comment lines never reach the JSON reader, whose own buffers are out of
    // reach: whatever holds them was made by the reading. The file is read in
    // several pieces.
    const std::string comments = repeated("# " + std::string(kSecret) + "\n", 3000);
    const std::string path = write("c.json", comments + "{\"user\": \"nobody\"}\n");
    Config cfg;
    {
        FreedBlocks freed(kSecret);
        EXPECT_FALSE(ReadConfigFile(cfg, path));
        EXPECT_EQ(freed.holdingSecret(), 0);
    }
    EXPECT_EQ(cfg.User, "nobody");
}

TEST_F(WipeFiles, AReadKeyFileLeavesNoCopyButTheResult) {
    const std::string path = write("k.pem", repeated(kSecret, 10000));
    FreedBlocks freed(kSecret);
    {
        Result<std::string> key = readWholeFile(path);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->size(), 10000 * kSecret.size());
        wipe(*key);
    }
    EXPECT_EQ(freed.holdingSecret(), 0);
}

TEST(Wipe, EncodingTheHandOverLeavesNoCopyButTheResult) {
    CertKeyPair pair;
    pair.KeyPem = repeated(std::string(kSecret) + "\n", 100);
    pair.Passphrase = kSecret;
    Tunnel tunnel;
    tunnel.Listen.Certs = std::vector<CertKeyPair>(2, pair);
    const Config cfg{"nobody", "", std::vector<Tunnel>(3, tunnel)};
    FreedBlocks freed(kSecret);
    {
        std::string handOver = encodeConfig(cfg, Form::Internal, " ");
        EXPECT_NE(handOver.find(kSecret), std::string::npos);
        wipe(handOver);
    }
    EXPECT_EQ(freed.holdingSecret(), 0);
}

TEST(Wipe, TicketKeysLeaveNoCopyOfTheirBytes) {
    // Each key holds the secret; the text is base64, so only decoded bytes
    // can hold it. Enough keys that a growing list would move them, and a
    // bad last line, after which the keys decoded so far go at once.
    std::string key(kSecret);
    key.resize(kTicketKeySize, 'k');
    std::string line(4 * kTicketKeySize / 3 + 4, '\0');
    line.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(line.data()),
                        reinterpret_cast<const unsigned char*>(key.data()), kTicketKeySize)));
    const std::string keys = repeated(line + "\n", 40);
    for (const std::string& text : {keys, keys + "not a key\n"}) {
        FreedBlocks freed(kSecret);
        {
            Result<std::shared_ptr<const TicketKeys>> parsed = parseTicketKeys(text);
            ASSERT_EQ(bool(parsed), text == keys);
            if (parsed) {
                EXPECT_EQ((*parsed)->keys().size(), 40u);
            }
        }
        EXPECT_EQ(freed.holdingSecret(), 0);
    }
}

}  // namespace
}  // namespace wc
