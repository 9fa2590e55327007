// The daemon's status shows the backup service's interval, running marker and the records
// of the backups.json beside the configuration file.

#include <gtest/gtest.h>

#include "control_plane/control_plane.hpp"
#include "host_core/backup/backup_support.hpp"
#include "host_core/backup/records.hpp"
#include "host_core/run/daemon.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::backup {
namespace {

using test::ScratchDir;

TEST(DaemonBackups, StatusListsTheRecordsOfTheStateFileInIdOrder) {
    ScratchDir dir;
    auto cp = control_plane::ControlPlane::start({.api_key = "k"});
    ASSERT_TRUE(cp) << cp.error().display();
    test::write_file(dir / "token", "k\n");

    RecordMap stored;
    stored["env-b"] = BackupRecord{.environment_id = "env-b", .ai_dir = "/d/b/.ai", .last_attempt_ms = 5,
                                   .last_error = "restic backup exited with 1: gone"};
    stored["env-a"] = BackupRecord{.environment_id = "env-a", .ai_dir = "/d/a/.ai", .last_attempt_ms = 7,
                                   .last_success_ms = 9, .last_snapshot = "abc", .last_added_bytes = 12};
    ASSERT_TRUE(write_records(dir / "backups.json", stored));

    config::HostConfig config;
    config.api_base = (*cp)->base_url();
    config.name = "studio";
    config.roles = {};  // no d-pods: no Docker needed
    config.token_file = dir / "token";
    config.data_dir = dir / "data";
    config.builder.allowed = false;
    config.backup_interval_mins = 60;

    auto daemon = runtime::block_on(run::Daemon::create(config, dir / "config.toml", run::Services::standard()));
    ASSERT_TRUE(daemon) << daemon.error().display();
    auto status = runtime::block_on((*daemon)->tick());

    EXPECT_EQ(status.backup_interval_mins, 60u);
    EXPECT_EQ(status.backup_running, std::nullopt);
    EXPECT_EQ(status.backups, (std::vector<BackupRecord>{stored["env-a"], stored["env-b"]}));
}

}  // namespace
}  // namespace morvane::host_core::backup
