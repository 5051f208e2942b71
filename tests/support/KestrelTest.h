// A test fixture around one KestrelRun with simulated peers: start the
// program, connect an identified device or a database application that is
// being served, and quit in order at the end if the test left it running.
#pragma once

#include "tests/support/Kestrel.h"
#include "tests/support/Sim.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class KestrelTest : public ::testing::Test {
protected:
    void Start(const IniKeys& keys = {})
    {
        run.reset(new KestrelRun(keys));
        ASSERT_TRUE(run->StartAndWaitReady());
    }
    // A device that has been identified as type.
    std::unique_ptr<SimDevice> Device(const std::string& reply = "VX310", const std::string& type = "VX310")
    {
        std::unique_ptr<SimDevice> device(new SimDevice(run->devicePort, reply));
        EXPECT_TRUE(run->WaitForLog("Connected PC_Device type: " + type + ", ID: " + device->Id()));
        return device;
    }
    // A database application connected and being served.
    std::unique_ptr<SimDatabase> Database()
    {
        const std::string accepted = "Server 'DB_Server' (port " + std::to_string(run->dbPort) + "): accepted";
        const size_t before = CountOf(run->Log(), accepted);
        std::unique_ptr<SimDatabase> db(new SimDatabase(run->dbPort));
        EXPECT_TRUE(run->WaitForLogCount(accepted, before + 1));
        return db;
    }
    void TearDown() override
    {
        if (run && run->IsRunning()) {
            EXPECT_EQ(run->Quit(), 0);
        }
    }
    std::unique_ptr<KestrelRun> run;
};

// The same with the devices' alive polls off (AliveTimeout=3600, unless the
// test sets it), so that they do not get in the way of what a test sends.
class QuietKestrelTest : public KestrelTest {
protected:
    void Start(const IniKeys& keys = {})
    {
        IniKeys all = keys;
        if (!all["Socket"].count("AliveTimeout"))
            all["Socket"]["AliveTimeout"] = "3600";
        KestrelTest::Start(all);
    }
};
