#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <openssl/sha.h>
#include <sys/stat.h>

#include "base/errors.h"
#include "net/hash_sha256.h"
#include "net_test_support.h"

namespace {

std::string digestOf(const std::string& data) {
    HashSHA256 hash;
    hash.appendData(data);
    return hash.getValue();
}

std::string referenceDigest(const std::string& data) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    char text[65];
    for (int i = 0; i < 32; ++i) std::snprintf(text + 2 * i, 3, "%02x", d[i]);
    return text;
}

TEST(HashSHA256Test, PublishedVectors) {
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(digestOf(c.input), c.digest) << c.input.size();
}

TEST(HashSHA256Test, PiecewiseAppendEqualsWhole) {
    HashSHA256 hash;
    hash.appendData("ab", 2);
    hash.appendData("", 0);
    hash.appendData("c", 1);
    EXPECT_EQ(hash.getValue(), digestOf("abc"));
}

TEST(HashSHA256Test, ValueIsStableAndAppendAfterValueFails) {
    HashSHA256 hash;
    hash.appendData("abc");
    const std::string first = hash.getValue();
    EXPECT_EQ(hash.getValue(), first);
    try {
        hash.appendData("more");
        FAIL() << "append after getValue";
    } catch (const SysError& e) {
        EXPECT_NE(std::string(e.what()).find("CryptHashData() failed"), std::string::npos) << e.what();
    }
    EXPECT_EQ(hash.getValue(), first);
}

TEST(HashSHA256Test, FilesAroundTheChunkSize) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, HashSHA256::chunkSize - 1, HashSHA256::chunkSize,
                             HashSHA256::chunkSize + 1, 2 * HashSHA256::chunkSize + 7}) {
        std::string data(size, '\0');
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
        const auto path = nettest::hostFile("hash-" + std::to_string(size) + ".bin");
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
        HashSHA256 hash;
        hash.appendFile(nettest::machineFile("hash-" + std::to_string(size) + ".bin"));
        EXPECT_EQ(hash.getValue(), referenceDigest(data)) << size;
        std::filesystem::remove(path);
    }
}

TEST(HashSHA256Test, MissingFileHashesAsEmptyData) {
    HashSHA256 hash;
    hash.appendFile(nettest::machineFile("no-such-file.bin"));
    EXPECT_EQ(hash.getValue(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A FIFO (or any file that is not a regular one) in place of a download
// would block the reader forever: it is refused like a file that cannot be
// opened, and hashes as empty data.
TEST(HashSHA256Test, FifoIsRefusedWithoutBlocking) {
    const auto path = nettest::hostFile("hash-fifo");
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    HashSHA256 hash;
    hash.appendFile(nettest::machineFile("hash-fifo"));
    EXPECT_EQ(hash.getValue(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A folder is no file either.
    HashSHA256 folder;
    folder.appendFile(nettest::machineFile(""));
    EXPECT_EQ(folder.getValue(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    std::filesystem::remove(path);
}

TEST(ChecksumTest, VerifyTable) {
    const std::string good = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    std::string upper = good;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const struct {
        std::string text;
        const char* error;  // null: accepted
    } cases[] = {
        {good, nullptr},
        {std::string(64, '0'), nullptr},
        {upper, "Illegal character in "},
        {good.substr(0, 63) + "g", "Illegal character in "},
        {good.substr(0, 63) + " ", "Illegal character in "},
        {"", "Unexpected length of "},
        {good + "0", "Unexpected length of "},
        {good.substr(1), "Unexpected length of "},
    };
    for (const auto& c : cases) {
        if (c.error == nullptr) {
            EXPECT_EQ((&Checksum<HashSHA256, std::string>::verify(c.text)), &c.text);
            continue;
        }
        try {
            Checksum<HashSHA256, std::string>::verify(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(std::string(c.error) + c.text + "sha256 hash string."), std::string::npos) << what;
        }
    }
}

TEST(ChecksumTest, CompileTimeRuleMatchesVerify) {
    static_assert(isDigestText("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    static_assert(!isDigestText("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"));
    for (const std::string& text : {std::string(64, 'f'), std::string(64, 'F'), std::string(63, 'a'),
                                   std::string(65, '0'), std::string(64, 'g'), std::string()}) {
        bool accepted = true;
        try {
            Checksum<HashSHA256, std::string>::verify(text);
        } catch (const std::runtime_error&) {
            accepted = false;
        }
        EXPECT_EQ(isDigestText(text), accepted) << text;
    }
}

}  // namespace
