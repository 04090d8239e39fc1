// Signatures made by the real minisign tool: both kinds verify, and every
// kind of forgery is refused with a text that names the fault.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <thread>

#include "base/base64.hpp"
#include "updater/minisign.hpp"
#include "updater/test_support.hpp"

namespace fs = std::filesystem;
using namespace zefo::updater;
using namespace zefo::updater::testing;

namespace {

// Fixture whose key pairs and data file are made once for the whole suite and shared by its tests.
// The folder name carries the process id, so two processes running the suite at once never share
// keys or files.
class Minisign : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("zefo-minisign-test-" + std::to_string(::getpid()));
        // Clears anything left under the same name by an earlier process with the same id, so the
        // keys and the file are always made fresh.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Held through raw pointers because suite-level statics must outlive SetUpTestSuite. Each
        // constructor runs the minisign tool and throws if it fails. "ours" is the key the tests
        // verify with; "theirs" makes signatures under another key.
        ours_ = new MinisignKey(dir_, "ours");
        theirs_ = new MinisignKey(dir_, "theirs");
        // 300,000 pseudo-random bytes from a fixed seed: every run signs the same content, and
        // flipping a single bit in it changes what the signature covers.
        std::string data(300'000, '\0');
        std::mt19937 rng(7);
        for (auto& c : data) c = char(rng());
        file_ = dir_ / "installer.deb";
        write_text(file_, data);
    }
    static void TearDownTestSuite() {
        delete ours_;
        delete theirs_;
        fs::remove_all(dir_);
    }
    // Parses our key from base64 of the whole key file, one of the forms parse_public_key accepts.
    // value() throws on failure, which fails the calling test.
    static PublicKey key() { return parse_public_key(ours_->pubkey_base64()).value(); }

    static inline fs::path dir_, file_;
    static inline MinisignKey* ours_ = nullptr;
    static inline MinisignKey* theirs_ = nullptr;
};

// Returns line `index` (0-based) without its newline. Example: for "a\nb\nc\n" and index 1, the
// start moves to 2, the next '\n' is at 3, and substr(2, 1) gives "b".
std::string line_of(const std::string& text, int index) {
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
}

// Replaces the base64 line `index` (0-based) of a signature text.
std::string with_line(const std::string& text, int index, const std::string& line) {
    // Splits on '\n'. A last line without a newline is kept, and on output every line ends in
    // '\n', so the result always ends in a newline.
    std::vector<std::string> lines;
    std::string cur;
    for (char c : text) {
        if (c == '\n') lines.push_back(cur), cur.clear();
        else cur += c;
    }
    if (!cur.empty()) lines.push_back(cur);
    // The index must name an existing line; a .minisig text has four.
    lines[std::size_t(index)] = line;
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
}

// legacy=false makes a pre-hashed ("ED") signature and legacy=true a plain ("Ed") one. Each is
// tried as raw text and as base64 of that text, through both the file path and the in-memory path.
TEST_F(Minisign, BothKindsVerifyAsTextAndAsBase64) {
    for (bool legacy : {false, true}) {
        // Signing the same file again rewrites its .minisig, so each call returns the text of the
        // latest signature.
        std::string sig_text = ours_->sign(file_, legacy, "zefo 9.9.9");
        for (const std::string& given : {sig_text, zefo::base64_encode(sig_text)}) {
            auto sig = parse_signature(given);
            ASSERT_TRUE(sig) << sig.error();
            EXPECT_EQ(sig->prehashed, !legacy);
            EXPECT_EQ(sig->trusted_comment, "zefo 9.9.9");
            auto file_ok = verify_file(key(), *sig, file_);
            EXPECT_TRUE(file_ok) << file_ok.error();
            auto mem_ok = verify(key(), *sig, read_text(file_));
            EXPECT_TRUE(mem_ok) << mem_ok.error();
        }
    }
    // The key as the file's text and as its key line alone.
    auto pub_text = read_text(ours_->pub);
    auto from_text = parse_public_key(pub_text);
    ASSERT_TRUE(from_text);
    auto from_line = parse_public_key(line_of(pub_text, 1));
    ASSERT_TRUE(from_line);
    EXPECT_EQ(from_line->key, from_text->key);
    // minisign prints the id without leading zeros.
    auto comment = line_of(pub_text, 0);
    // key_id_text always gives 16 digits; leading zeros are stripped but one digit is kept.
    // "00000000000000AB" loses 14 characters and becomes "AB". An all-zero id finds no non-'0'
    // character, and the min with size-1 keeps "0".
    std::string ours = key_id_text(from_text->key_id);
    ours.erase(0, std::min(ours.find_first_not_of('0'), ours.size() - 1));
    // Compares with the last space-separated word of the key file's comment line.
    EXPECT_EQ(comment.substr(comment.rfind(' ') + 1), ours);
}

TEST_F(Minisign, ForgeriesAreRefusedWithTheirFault) {
    const std::string good = ours_->sign(file_, false);
    const std::string good_legacy = ours_->sign(file_, true);
    const std::string other = theirs_->sign(file_, false);
    std::string tampered_data = read_text(file_);
    // Flips the lowest bit of one byte well inside the 300,000, so the length stays the same and
    // only the content differs.
    tampered_data[1000] ^= 1;

    // Another key's signature line with our key id: the id passes, the signature does not.
    auto their_raw = *zefo::base64_decode(line_of(other, 1));
    // A decoded signature line is 2 algorithm bytes, 8 key-id bytes, then the 64-byte signature.
    auto our_raw = *zefo::base64_decode(line_of(good, 1));
    // Keeps their algorithm and signature but puts our id in bytes 2..9, so the key-id check
    // passes and only the Ed25519 check can refuse it.
    std::string forged_raw = their_raw.substr(0, 2) + our_raw.substr(2, 8) + their_raw.substr(10);
    const std::string wrong_id_kept_sig = with_line(other, 1, zefo::base64_encode(forged_raw));
    // Our signature line with its key id changed.
    std::string bad_id_raw = our_raw;
    // Byte 3 lies inside the key id, so the id no longer matches our key while the signature bytes
    // stay as they were.
    bad_id_raw[3] ^= 0x55;
    const std::string changed_id = with_line(good, 1, zefo::base64_encode(bad_id_raw));
    // The trusted comment changed after signing.
    const std::string new_comment = with_line(good, 2, "trusted comment: zefo 99.0.0");

    // `expected` is a prefix of the error text. Messages that go on to name the id or a parse
    // detail are matched only on their start.
    struct Case {
        const char* name;
        std::string sig;
        std::string data;
        const char* expected;
    } cases[] = {
        {"another key", other, read_text(file_), "the signature was made with another key (key id "},
        {"key id changed", changed_id, read_text(file_), "the signature was made with another key"},
        {"key id of ours, signature of theirs", wrong_id_kept_sig, read_text(file_), "the signature does not match the file"},
        {"tampered file", good, tampered_data, "the signature does not match the file"},
        {"tampered file, legacy", good_legacy, tampered_data, "the signature does not match the file"},
        {"trusted comment altered", new_comment, read_text(file_), "the signature's trusted comment does not verify"},
        {"truncated", good.substr(0, good.size() / 2), read_text(file_), "the update signature is not valid minisign text: "},
        {"garbled base64", with_line(good, 1, "RW!!notbase64@@"), read_text(file_), "the update signature is not valid minisign text: "},
        {"not minisign at all", "hello", read_text(file_), "the update signature is not valid minisign text: "},
        {"base64 of something else", zefo::base64_encode("just some text"), read_text(file_), "the update signature is not valid minisign text: "},
        {"empty", "", read_text(file_), "the update signature is not valid minisign text: "},
    };
    // A case may fail while parsing or while verifying; either way its message is compared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto sig = parse_signature(c.sig);
        if (!sig) {
            error = sig.error().message;
        } else {
            auto ok = verify(key(), *sig, c.data);
            // A case that parses must still be refused by verify; none of these inputs may pass.
            ASSERT_FALSE(ok);
            error = ok.error().message;
        }
        // rfind(prefix, 0) can match only at position 0, so this checks that the error starts with
        // the expected text.
        EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error;
    }
}

// Files are read from disk mapped, and through reads where they cannot be
// mapped (empty, a pipe): every way gives the same verdict.
TEST_F(Minisign, FilesVerifyHoweverTheyAreRead) {
    // An empty file, a copy of the data with its last byte changed, and a named pipe.
    const fs::path empty = dir_ / "empty.deb", tampered = dir_ / "tampered.deb", pipe = dir_ / "pipe";
    write_text(empty, "");
    std::string bytes = read_text(file_);
    bytes[bytes.size() - 1] ^= 1;
    write_text(tampered, bytes);
    // A FIFO has no size and cannot be mapped, so verify_file must read it in pieces.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "pre-hashed");
        auto sig = parse_signature(ours_->sign(file_, legacy));
        // The empty file is signed too; both kinds must accept zero bytes of data.
        auto sig_empty = parse_signature(ours_->sign(empty, legacy));
        ASSERT_TRUE(sig && sig_empty);
        EXPECT_TRUE(verify_file(key(), *sig_empty, empty));
        auto bad = verify_file(key(), *sig, tampered);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message.rfind("the signature does not match the file", 0), 0u) << bad.error();
        // Opening a FIFO for writing blocks until a reader opens it, so the writer runs on its own
        // thread while verify_file opens the read end. join comes after the verdict.
        std::thread writer([&] { write_text(pipe, read_text(file_)); });
        auto piped = verify_file(key(), *sig, pipe);
        writer.join();
        EXPECT_TRUE(piped) << piped.error();
    }
    // A missing file yields "cannot read <path>: " followed by the system's error text.
    auto missing = verify_file(key(), *parse_signature(ours_->sign(file_, false)), dir_ / "gone.deb");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "cannot read " + (dir_ / "gone.deb").string() + ": No such file or directory");
}

// A key of small order (here the identity point) with R the identity and
// S = 0 would "verify" any data under the bare Ed25519 equation; such keys
// and signatures are refused, as the minisign tool refuses them.
TEST(Signature, SmallOrderKeyIsRefused) {
    // Only byte 0 of the key and of the signature is set. The global signature reuses the same
    // bytes, so both checks meet the same degenerate input.
    PublicKey key;
    key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    key.key[0] = 1;
    Signature sig;
    sig.key_id = key.key_id;
    sig.signature[0] = 1;
    sig.global_signature = sig.signature;
    sig.trusted_comment = "zefo 9.9.9";
    // Both kinds must be refused with the data-mismatch message, not accepted and not rejected as
    // malformed.
    for (bool prehashed : {false, true}) {
        sig.prehashed = prehashed;
        auto ok = verify(key, sig, "any data at all");
        ASSERT_FALSE(ok) << (prehashed ? "pre-hashed" : "legacy");
        EXPECT_EQ(ok.error().message.rfind("the signature does not match the file", 0), 0u) << ok.error();
    }
}

TEST(PublicKey, MalformedKeysAreRefused) {
    // An empty string, plain words and a single base64 line; each must fail to parse.
    for (const char* bad : {"", "not a key", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK" /* one line */}) {
        auto key = parse_public_key(bad);
        EXPECT_FALSE(key) << bad;
    }
}

}  // namespace
