// The restore job handed from the rolling-back shell to the restore helper: what one side writes,
// the other reads back whole, through the variables in their one order.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "install_contract/restore_contract.hpp"
#include "platform/process.hpp"

namespace vostrel::install_contract {
namespace {

VariableLookup lookup_in(const std::vector<platform::EnvVar>& env) {
  return [&env](std::string_view name) { return platform::env_get(env, name); };
}

TEST(RestoreContract, WhatTheShellWritesTheHelperReadsBack) {
  const RestoreJob jobs[] = {
      {"Vostrel 0.2.0 did not start properly and 0.1.0 could only be partly put back.", "/d/update-rollback/note.txt",
       4242, "/d/update-rollback/0.1.0/app", "/usr/lib/vostrel", "/usr/lib/vostrel/vostrel"},
      // Text past ASCII, a line break, spaces and "=" in paths, the largest process id.
      {"Vostrel 1.0 — «two»\nlines", "/home/a b/x=y/note", static_cast<std::uint32_t>(INT32_MAX), "/k e p t",
       "/opt/v=1/lib", "/opt/v=1/lib/vostrel"},
      {"x", "/n", 1, "/k", "/d", "/a"},
  };
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.say);
    const auto env = restore_environment(job);
    ASSERT_EQ(env.size(), kRestoreVars.size());
    for (std::size_t i = 0; i < env.size(); ++i) EXPECT_EQ(env[i].name, kRestoreVars[i]);
    auto read = read_restore_job(lookup_in(env));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->say, job.say);
    EXPECT_EQ(read->note, job.note);
    EXPECT_EQ(read->pid, job.pid);
    EXPECT_EQ(read->kept, job.kept);
    EXPECT_EQ(read->install_folder, job.install_folder);
    EXPECT_EQ(read->program, job.program);
  }
}

TEST(RestoreContract, AVariableLeftOutIsNamed) {
  const RestoreJob job{"say", "/n", 7, "/k", "/d", "/a"};
  for (const char* name : kRestoreVars) {
    SCOPED_TRACE(name);
    auto env = restore_environment(job);
    platform::env_remove(env, name);
    auto read = read_restore_job(lookup_in(env));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), std::string(name) + " is not set");
  }
}

}  // namespace
}  // namespace vostrel::install_contract
