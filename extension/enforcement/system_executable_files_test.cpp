/*
 * Creates real files in a temporary folder and checks how they are identified and how the
 * product's own application is found. Both tests hand the signing service a path ending in
 * "no-dpkg" in place of a package tool, so identities come back without an owning package.
 */
#include "extension/enforcement/system_executable_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "extension/enforcement/outright_test_files.h"
#include "platform/code_signing/code_signing.h"

namespace nolt_extension {
namespace {

TEST(SystemExecutableFiles, ReadsAFileAsAFlowsProcessIsRead) {
  ProgramFolder folder;
  nolt_platform::CodeSigning signing(folder.dir() + "/no-dpkg");
  const std::string program = folder.file("bin/program");
  SystemExecutableFiles files(signing, std::nullopt);

  const auto identity = files.identify(program);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->subject, (FilterSubject{program, "", "", "", false})) << "no package owns it";
  EXPECT_EQ(identity->file, statExecutable(program)->stamp);

  EXPECT_FALSE(files.identify(folder.dir() + "/bin/absent"));
  EXPECT_FALSE(files.identify(folder.dir() + "/bin"));
  // Opening a fifo for reading normally blocks until a writer appears, so a lookup that opened it
  // that way would hang here instead of failing.
  const std::string fifo = folder.dir() + "/bin/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(files.identify(fifo)) << "and without waiting for a writer";
}

TEST(SystemExecutableFiles, NamesTheProductsOwnApplication) {
  ProgramFolder folder;
  nolt_platform::CodeSigning signing(folder.dir() + "/no-dpkg");
  const std::string app = folder.file("bin/nolt");
  // Without a peer requirement there is no application path to look up, so the result is empty.
  EXPECT_FALSE(SystemExecutableFiles(signing, std::nullopt).ownProgram());
  SystemExecutableFiles files(signing, nolt_shared::PeerRequirement{"org.nolt", app});
  EXPECT_EQ(files.ownProgram(), ProgramFolder::inodeOf(app));
}

}  // namespace
}  // namespace nolt_extension
