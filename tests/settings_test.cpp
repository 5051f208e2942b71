// The settings table: every key a reload either applies or names as needing
// a restart, and the docs that describe the keys (kestrel.ini(5), the
// shipped kestrel.ini, README's reference) hold the table's keys and
// defaults, no more and no fewer.
#include "app/ConfigCheck.h"
#include "base/Config.h"
#include "base/Settings.h"

#include <wx/fileconf.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A settings file as groups of key=value lines, in order.
using File = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

void Set(File& file, const std::string& group, const std::string& key, const std::string& value)
{
    for (auto& each : file)
        if (each.first == group) {
            for (auto& entry : each.second)
                if (entry.first == key) {
                    entry.second = value;
                    return;
                }
            each.second.emplace_back(key, value);
            return;
        }
    if (group.empty())
        file.insert(file.begin(), {group, {{key, value}}});  // above the first [group]
    else
        file.push_back({group, {{key, value}}});
}

std::string Bytes(const File& file)
{
    std::string bytes;
    for (const auto& group : file) {
        if (!group.first.empty())
            bytes += "[" + group.first + "]\n";
        for (const auto& entry : group.second)
            bytes += entry.first + "=" + AsWritten(entry.second) + "\n";
    }
    return bytes;
}

Settings Read(const File& file)
{
    std::unique_ptr<wxFileConfig> store(NewConfigStoreOf(Bytes(file)));
    return ReadSettings(store.get());
}

// "/Group/" -> "Group"
std::string GroupOf(const SettingKey& key)
{
    const std::string group = key.group;
    return group.size() > 2 ? group.substr(1, group.size() - 2) : std::string();
}

// A valid value for key that differs from the one in the base file below.
void Change(const SettingKey& key, File& file)
{
    const std::string group = GroupOf(key);
    switch (key.kind) {
    case SETTING_NUMBER:
        return Set(file, group, key.key, std::to_string(key.least + 17));
    case SETTING_FLAG:
        return Set(file, group, key.key, std::string(key.defaultValue) == "1" ? "0" : "1");
    case SETTING_PORT:
        return Set(file, group, key.key, "4999");
    case SETTING_ADDRESS:
        return Set(file, group, key.key, "127.0.0.2");
    case SETTING_ALLOW:
        return Set(file, group, key.key, "10.0.0.0/8");
    case SETTING_TEXT:
        return Set(file, group, key.key, std::string(key.defaultValue) + "changed");
    case SETTING_TAG_CHARACTER:
        return Set(file, group, key.key, "[");
    case SETTING_URL:
        return Set(file, group, key.key, "http://127.0.0.1:9/status.json");
    case SETTING_HOURS:
        return Set(file, group, key.key, "Mon-Fri 08:00-20:00");
    case SETTING_METRICS: {
        const std::map<std::string, std::string> values = {{"port", "9100"}, {"address", "127.0.0.2"},
                                                           {"allow", "10.0.0.0/8"}, {"hosts", "shop.lan"},
                                                           {"WebConfig", "/etc/kestrel/web.yml"},
                                                           {"RunbookURL", "https://shop.lan:9100/runbooks"}};
        return Set(file, group, key.key, values.at(key.key));
    }
    case SETTING_NAMED: {
        const std::map<std::string, std::pair<std::string, std::string>> entries = {
            {"Devices", {"10.0.0.10", "till-10 Front"}}, {"Models", {"MX9", "MX9000"}}, {"Groups", {"back", "till-9"}}};
        return Set(file, group, entries.at(group).first, entries.at(group).second);
    }
    case SETTING_IDLE_MESSAGE: {
        const std::map<std::string, std::string> values = {
            {"Text", "bye"}, {"Groups", "front"}, {"Hours", "08:00-12:00"}, {"Days", "Mon-Fri"}};
        return Set(file, "Idle/hello", key.key, values.at(key.key));
    }
    }
    FAIL() << "no changed value for the kind of " << key.group << key.key;
}

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string Lines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

}  // namespace

// Each key of the table changed alone, as a reload would see it: exactly its
// line in the reply, the value taken into the running settings when the key
// is applied, the old one kept when it needs a restart.
TEST(SettingsTableTest, AReloadAppliesEveryKeyOrSaysItNeedsARestart)
{
    File base;
    Set(base, "Devices", "10.0.0.9", "till-9 Front");
    Set(base, "Groups", "front", "till-9");
    Set(base, "Idle/hello", "Text", "hi");
    const Settings before = Read(base);
    for (const SettingKey& key : SettingKeys()) {
        SCOPED_TRACE(std::string(key.group) + key.key);
        EXPECT_NE(std::string(key.doc), "");
        File changed = base;
        Change(key, changed);
        const Settings fresh = Read(changed);
        Settings running = before;
        const SettingChanges changes = TakeChangedSettings(running, fresh);
        // (a message is named by its own name)
        const std::string label = key.kind == SETTING_IDLE_MESSAGE ? "[Idle/hello]" : SettingLabel(key);
        if (key.reload == RELOAD_RESTART) {
            ASSERT_EQ(changes.applied.size(), 0u) << Lines(changes.applied);
            ASSERT_EQ(changes.restart.size(), 1u) << Lines(changes.restart);
            EXPECT_EQ(changes.restart[0].rfind(label + " ", 0), 0u) << changes.restart[0];
            EXPECT_NE(changes.restart[0].find(": needs a restart"), std::string::npos) << changes.restart[0];
            EXPECT_EQ(key.field.shown(running), key.field.shown(before));
        } else {
            ASSERT_EQ(changes.restart.size(), 0u) << Lines(changes.restart);
            ASSERT_EQ(changes.applied.size(), 1u) << Lines(changes.applied);
            EXPECT_EQ(changes.applied[0].rfind(label + ": changed", 0), 0u) << changes.applied[0];
            EXPECT_EQ(key.field.shown(running), key.field.shown(fresh));
            // taken once: the same reading again changes nothing
            EXPECT_FALSE(TakeChangedSettings(running, fresh).Any());
        }
    }
    // The reply's names for the top of the file and an idle message.
    File top = base;
    Set(top, "", "logpath", "other.log");
    Settings running = before;
    EXPECT_EQ(Lines(TakeChangedSettings(running, Read(top)).restart),
              "logpath 'pclog.txt' -> 'other.log': needs a restart\n");
}

// The structs the services take start from the table's defaults.
TEST(SettingsTableTest, AFileWithoutTheKeysGivesTheTablesDefaults)
{
    const Settings read = Read(File());
    const Settings made;
    for (const SettingKey& key : SettingKeys()) {
        if (key.kind == SETTING_NAMED || key.kind == SETTING_IDLE_MESSAGE || key.kind == SETTING_METRICS)
            continue;
        SCOPED_TRACE(std::string(key.group) + key.key);
        EXPECT_EQ(key.field.shown(read), key.defaultValue);
        // (a listener's port and address, and the texts, are only ever read)
        if (key.kind == SETTING_NUMBER || key.kind == SETTING_FLAG || key.kind == SETTING_TAG_CHARACTER) {
            EXPECT_EQ(key.field.shown(made), key.defaultValue);
        }
    }
}

// kestrel.ini(5) describes every key of the table with its default, and no
// other; the shipped kestrel.ini sets each or shows it commented with its
// default; README's reference is the table's.
TEST(SettingsTableTest, TheDocsHoldEveryKeyWithItsDefault)
{
    // The page: "# [Group]: ..." starts a group ("# THE TOP OF THE FILE" the
    // top), "*key*=_default_" describes a key.
    std::set<std::string> pageKeys;
    std::map<std::string, std::string> pageDefaults;
    {
        std::istringstream page(Slurp(KESTREL_SOURCE_DIR "/packaging/man/kestrel.ini.5.scd"));
        std::string group = "-", line;
        while (std::getline(page, line)) {
            if (line.rfind("# THE TOP", 0) == 0)
                group = "";
            else if (line.rfind("# [", 0) == 0)
                group = line.substr(3, line.find(']') - 3);
            else if (line.rfind("# ", 0) == 0)
                group = "-";
            if (line.size() < 3 || line[0] != '*' || line.find("*=") == std::string::npos || group == "-")
                continue;
            const std::string key = line.substr(1, line.find("*=") - 1);
            std::string value = line.substr(line.find("*=") + 2), unescaped;
            if (value.size() >= 2 && value.front() == '_' && value.back() == '_')
                value = value.substr(1, value.size() - 2);
            for (size_t at = 0; at < value.size(); ++at)
                if (value[at] != '\\' || ++at < value.size())
                    unescaped += value[at];
            pageKeys.insert(group + "|" + key);
            pageDefaults[group + "|" + key] = unescaped;
        }
    }
    const std::string shipped = Slurp(KESTREL_SOURCE_DIR "/packaging/kestrel.ini");
    std::set<std::string> tableKeys;
    for (const SettingKey& key : SettingKeys()) {
        if (key.kind == SETTING_NAMED)
            continue;  // the operator's own keys
        const std::string group = key.kind == SETTING_IDLE_MESSAGE ? "Idle/NAME" : GroupOf(key);
        const std::string name = group + "|" + key.key;
        tableKeys.insert(name);
        EXPECT_TRUE(pageKeys.count(name)) << "kestrel.ini(5) does not describe [" << group << "] " << key.key;
        if (pageKeys.count(name)) {
            EXPECT_EQ(pageDefaults[name], AsWritten(key.defaultValue)) << "kestrel.ini(5)'s default of " << name;
        }
        if (key.kind == SETTING_IDLE_MESSAGE)
            continue;  // a message group is the operator's own
        // In its group of the shipped file: set, or commented with the default.
        std::string inGroup, line;
        std::istringstream file(shipped);
        std::string current;
        while (std::getline(file, line)) {
            if (!line.empty() && line[0] == '[')
                current = line.substr(1, line.find(']') - 1);
            else if (current == group)
                inGroup += line + "\n";
        }
        const bool set = ("\n" + inGroup).find("\n" + std::string(key.key) + "=") != std::string::npos;
        const bool commented = ("\n" + inGroup).find("\n;" + std::string(key.key) + "=" + AsWritten(key.defaultValue) +
                                                     "\n") != std::string::npos;
        EXPECT_TRUE(set || commented) << "the shipped kestrel.ini neither sets [" << group << "] " << key.key
                                      << " nor shows ;" << key.key << "=" << AsWritten(key.defaultValue);
    }
    for (const std::string& name : pageKeys)
        EXPECT_TRUE(tableKeys.count(name)) << "kestrel.ini(5) describes " << name << ", which kestrel does not read";

    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(PrintSettingsReference(out));
    std::fclose(out);
    const std::string table(text, size);
    std::free(text);
    const std::string readme = Slurp(KESTREL_SOURCE_DIR "/README.md");
    const std::string begin =
        "<!-- settings reference: kestrel --settings-reference prints it; scripts/settings-reference.sh writes it "
        "here -->\n";
    const size_t from = readme.find(begin);
    const size_t to = readme.find("<!-- end of the settings reference -->");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    EXPECT_EQ(readme.substr(from + begin.size(), to - from - begin.size()), table)
        << "README's settings reference differs from the table: scripts/settings-reference.sh writes it anew";
}
