// The sponsor library's loader: only a library whose sealed copy has the
// expected digest and a trusted signature is loaded, and it is that copy.

#include "partners/sponsor_lib_loader.h"

#include <sys/stat.h>

#include "base/sealed_file.h"
#include "partners/library_signature.h"
#include "partners_test_support.h"
#include "sign_library.h"

namespace {

using namespace partnertest;
using partners::SponsorLibLoader;

class SponsorLibLoaderTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        work_ = host("C:\\Windows\\Temp\\sponsor-" + std::to_string(getpid()));
        fs::create_directories(work_);
        keys_ = work_ / "keys";
        makeSigner(keys_ / "trusted.pem", keys_ / "trusted.key", "Kova test signer " + std::to_string(getpid()));
        makeSigner(keys_ / "stranger.pem", keys_ / "stranger.key", "Someone else " + std::to_string(getpid()));
        trustDir_ = machine::Machine::current().trustStoreDir();
        trustName_ = "partners-test-" + std::to_string(getpid()) + ".pem";
        fs::create_directories(trustDir_);
        fs::copy_file(keys_ / "trusted.pem", trustDir_ / trustName_, fs::copy_options::overwrite_existing);
        setenv("KOVA_PARTNER_STATE_DIR", work_.c_str(), 1);
        writeFile(work_ / "kova_sp.state", "offer=4\ndeploy=7\n");
    }
    void TearDown() override {
        fs::remove(trustDir_ / trustName_);
        unsetenv("KOVA_PARTNER_STATE_DIR");
        fs::remove_all(work_);
        LoggedTest::TearDown();
    }

    // `source` signed by `signer` ("" leaves it unsigned) at `name`.
    fs::path library(const std::string& source, const std::string& signer, const std::string& name) {
        const fs::path out = work_ / name;
        if (signer.empty()) {
            fs::copy_file(source, out, fs::copy_options::overwrite_existing);
        } else {
            std::string error;
            EXPECT_TRUE(standin::signLibrary(source, (keys_ / (signer + ".pem")).string(),
                                             (keys_ / (signer + ".key")).string(), out.string(), &error))
                << error;
        }
        return out;
    }
    static std::string digestOf(const fs::path& p) {
        const std::string bytes = readFile(p);
        return partners::sha256Hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    }

    fs::path work_, keys_, trustDir_;
    std::string trustName_;
};

TEST_F(SponsorLibLoaderTest, TrustedLibraryIsLoadedAndCalled) {
    const fs::path lib = library(KOVA_STANDIN_DIR "/kova_sp.dll", "trusted", "kova_sp.dll");
    SponsorLibLoader loader;
    // The digest's case does not matter.
    std::string digest = digestOf(lib);
    for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(loader.init(lib.string(), digest));
    EXPECT_TRUE(logHas("Successfully loaded: " + lib.string()));
    EXPECT_EQ(loader.getOffer("toolbar"), 4);
    EXPECT_EQ(loader.deploy(4, "https://sp.example/x"), 7);
    EXPECT_EQ(readFile(work_ / "kova_sp.calls"),
              "GetSponsorOffer preference=toolbar\nDeploySponsor offer=4 value=https://sp.example/x\n");
}

TEST_F(SponsorLibLoaderTest, RefusedLibrariesAreNeverCalled) {
    const fs::path good = library(KOVA_STANDIN_DIR "/kova_sp.dll", "trusted", "good.dll");
    struct Case {
        const char* what;
        fs::path file;
        std::string digest;
        const char* reason;
    };
    const fs::path unsigned_ = library(KOVA_STANDIN_DIR "/kova_sp.dll", "", "unsigned.dll");
    const fs::path stranger = library(KOVA_STANDIN_DIR "/kova_sp.dll", "stranger", "stranger.dll");
    const fs::path noDeploy = library(KOVA_STANDIN_DIR "/kova_sp_without_deploy.dll", "trusted", "nodeploy.dll");
    // A signed library whose content was changed afterwards.
    const fs::path tampered = work_ / "tampered.dll";
    {
        std::string bytes = readFile(good);
        bytes[100] = static_cast<char>(bytes[100] ^ 0x5a);
        writeFile(tampered, bytes);
    }
    const Case cases[] = {
        {"unsigned", unsigned_, digestOf(unsigned_), "0x800B0100"},
        {"untrusted signer", stranger, digestOf(stranger), "0x800B0004"},
        {"changed after signing", tampered, digestOf(tampered), "0x80096010"},
        {"swapped for another library", stranger, digestOf(good), "expected"},
        {"no digest to check", good, "", "expected <none>"},
        {"missing export", noDeploy, digestOf(noDeploy), "DeploySponsor) failed"},
        {"missing file", work_ / "absent.dll", digestOf(good), "CreateFile("},
    };
    for (const auto& c : cases) {
        const std::size_t from = log().size();
        SponsorLibLoader loader;
        EXPECT_FALSE(loader.init(c.file.string(), c.digest)) << c.what;
        EXPECT_EQ(loader.getOffer(""), -1) << c.what;
        EXPECT_EQ(loader.deploy(4, "x"), 0) << c.what;
        const std::string text = log().substr(from);
        EXPECT_NE(text.find(c.reason), std::string::npos) << c.what << "\n" << text;
        EXPECT_NE(text.find("Failed to load:" + c.file.string()), std::string::npos) << c.what;
        EXPECT_NE(text.find("Failed to call GetSponsorOffer"), std::string::npos) << c.what;
        EXPECT_NE(text.find("Failed to call DeploySponsor"), std::string::npos) << c.what;
    }
    EXPECT_FALSE(fs::exists(work_ / "kova_sp.calls"));
}

TEST_F(SponsorLibLoaderTest, ALibraryChangedAfterTheCheckIsNeverLoaded) {
    // Signatures differ on each signing: one signed original, copied back.
    const fs::path original = library(KOVA_STANDIN_DIR "/kova_sp.dll", "trusted", "original.dll");
    const fs::path lib = work_ / "kova_sp.dll";
    fs::copy_file(original, lib);
    const std::string digest = digestOf(lib);
    // The copy is taken before the check; what happens to the file after
    // it cannot reach the loaded code.
    SealedFile copy = SealedFile::copyOf(lib.string(), SponsorLibLoader::kMaxLibraryBytes);
    library(KOVA_STANDIN_DIR "/deploy.dll", "trusted", "kova_sp.dll");
    EXPECT_EQ(partners::sha256Hex(copy.bytes()), digest);
    // Nobody can write to the sealed copy, not even through its path.
    {
        std::ofstream out(copy.loadPath(), std::ios::binary | std::ios::in);
        out << "x";
        out.flush();
        EXPECT_FALSE(out.good());
    }
    EXPECT_EQ(partners::sha256Hex(copy.bytes()), digest);

    // A loaded library keeps answering when its file is replaced or gone.
    fs::copy_file(original, lib, fs::copy_options::overwrite_existing);
    SponsorLibLoader loader;
    ASSERT_TRUE(loader.init(lib.string(), digest));
    library(KOVA_STANDIN_DIR "/deploy.dll", "trusted", "kova_sp.dll");
    fs::remove(lib);
    EXPECT_EQ(loader.getOffer("p"), 4);
}

TEST_F(SponsorLibLoaderTest, LinksAndOversizedFilesAreNotCopied) {
    const fs::path lib = library(KOVA_STANDIN_DIR "/kova_sp.dll", "trusted", "kova_sp.dll");
    fs::create_symlink(lib, work_ / "link.dll");
    EXPECT_THROW(SealedFile::copyOf((work_ / "link.dll").string(), 1u << 26), SysError);
    EXPECT_THROW(SealedFile::copyOf(lib.string(), 64), SysError);
    EXPECT_THROW(SealedFile::copyOf("relative.dll", 1u << 26), SysError);
    SponsorLibLoader loader;
    EXPECT_FALSE(loader.init((work_ / "link.dll").string(), digestOf(lib)));
}

}  // namespace
