// One state file used by root and by an unprivileged user (uid and gid 65534) in turn.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "fixture.hpp"

namespace velkinctl::e2e {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  ino_t inode;
};

Owner owner_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777, st.st_ino};
}

class OwnersTest : public VelkinctlTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  }
  RunResult as_user(const std::vector<std::string>& args) {
    RunOptions options;
    options.as_nobody = true;
    return v(args, options);
  }
  fs::path lock_path() const { return dir_ / "velkin.json.lock"; }
};

TEST_F(OwnersTest, RootThenTheOwningUserThenRootAgain) {
  add_component("a");
  ASSERT_EQ(::chown(state_path().c_str(), kUser, kUser), 0);
  const Owner lock = owner_of(lock_path());
  const RunResult b = as_user({"component-add", "b"});
  EXPECT_EQ(b.status, 0) << b.err;
  add_component("c");
  const Owner file = owner_of(state_path());
  EXPECT_EQ(file.uid, kUser);
  EXPECT_EQ(file.gid, kUser);
  EXPECT_EQ(file.mode, 0644u);
  // The lock is the same file all along: never replaced.
  EXPECT_EQ(owner_of(lock_path()).inode, lock.inode);
  EXPECT_EQ(state().components.size(), 3u);
  EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"velkin.json", "velkin.json.lock"}));
}

// A service's directory (/var/lib/velkin): what root creates there first is the service's, so
// that the service can go on writing it.
TEST_F(OwnersTest, RootCreatingInTheUsersDirectoryLeavesTheUserItsFiles) {
  ASSERT_EQ(::chown(dir_.path().c_str(), kUser, kUser), 0);
  add_component("a");
  for (const fs::path& made : {state_path(), lock_path()}) {
    SCOPED_TRACE(made);
    EXPECT_EQ(owner_of(made).uid, kUser);
    EXPECT_EQ(owner_of(made).gid, kUser);
  }
  const RunResult b = as_user({"component-add", "b"});
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(state().components.size(), 2u);
}

// What is attached to the file stays through a save: an extended attribute, and the ACL entry
// that lets another user write it.
TEST_F(OwnersTest, ASaveKeepsExtendedAttributesAndTheAcl) {
  add_component("a");
  const std::string file = state_path().string();
  if (std::system(("setfattr -n user.velkin.note -v kept '" + file + "' 2>/dev/null").c_str()) != 0 ||
      std::system(("setfacl -m u:65534:rw '" + file + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no extended attributes or ACLs here";
  }
  fs::permissions(dir_.path(), fs::perms::all);  // the user may reach the file
  add_component("b");  // root saves: a new file replaces the old
  EXPECT_EQ(std::system(("getfattr --only-values -n user.velkin.note '" + file + "' 2>/dev/null | grep -qx kept").c_str()), 0);
  EXPECT_EQ(std::system(("getfacl -n -p '" + file + "' 2>/dev/null | grep -qx 'user:65534:rw-'").c_str()), 0);
  const RunResult c = as_user({"component-add", "c"});  // the ACL still lets the user write
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(state().components.size(), 3u);
}

TEST_F(OwnersTest, TheUserFirstThenRootKeepsTheUsersFile) {
  const RunResult a = as_user({"component-add", "a"});
  ASSERT_EQ(a.status, 0) << a.err;
  fs::permissions(state_path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  add_component("b");
  EXPECT_EQ(owner_of(state_path()).uid, kUser);
  EXPECT_EQ(owner_of(state_path()).gid, kUser);
  EXPECT_EQ(owner_of(state_path()).mode, 0640u);
  EXPECT_EQ(as_user({"beat", add_component("c"), "--sequence", "1"}).status, 0);
  EXPECT_EQ(state().components.size(), 3u);
}

TEST_F(OwnersTest, ALockMadeByRootBesideTheUsersFileServesTheUser) {
  ASSERT_EQ(as_user({"component-add", "a"}).status, 0);
  fs::remove(lock_path());
  add_component("b");  // root creates the lock anew
  const Owner lock = owner_of(lock_path());
  EXPECT_EQ(lock.uid, kUser);
  EXPECT_EQ(lock.gid, kUser);
  EXPECT_EQ(lock.mode, 0444u);  // the state file's read permissions
  const RunResult c = as_user({"component-add", "c"});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(state().components.size(), 3u);
}

TEST_F(OwnersTest, AUserWhoMayNotWriteTheStateChangesNothing) {
  add_component("a");  // root's file, 0644, in a directory anyone may write
  const std::string before = read_file(state_path());
  const auto names = entries(dir_.path());
  for (const auto& args : std::vector<std::vector<std::string>>{{"component-add", "b"}, {"status"}}) {
    const RunResult r = as_user(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: Permission denied (os error 13)\n");
  }
  EXPECT_EQ(read_file(state_path()), before);
  EXPECT_EQ(entries(dir_.path()), names);
  EXPECT_EQ(as_user({"summary"}).status, 0);  // reading needs no write access
}

TEST_F(OwnersTest, AReadOnlyDirectoryBindsTheUser) {
  add_component("a");
  const std::string before = read_file(state_path());
  ASSERT_EQ(::chown(state_path().c_str(), kUser, kUser), 0);
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  const RunResult r = as_user({"component-add", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: Permission denied (os error 13)\n");
  EXPECT_EQ(read_file(state_path()), before);
  EXPECT_EQ(as_user({"summary"}).status, 0);
}

}  // namespace
}  // namespace velkinctl::e2e
