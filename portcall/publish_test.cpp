// The pure parts of publishing: the broker URL, the credentials file, the client id, and the
// options that carry them.
#include "publish.hpp"

#include "settings.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace portcall;

TEST(BrokerUrl, SchemeHostPortAndTopic)
{
    const struct {
        const char* text;
        std::optional<broker_url> want;
    } cases[] = {
        {"mqtt://broker/sensors/h1/b1", broker_url{false, "broker", 1883, "sensors/h1/b1"}},
        {"mqtts://broker.lan/t", broker_url{true, "broker.lan", 8883, "t"}},
        {"mqtt://10.0.0.2:1884/a/b", broker_url{false, "10.0.0.2", 1884, "a/b"}},
        {"mqtts://[::1]:8884/t", broker_url{true, "[::1]", 8884, "t"}},
        {"mqtt://[fe80::1]/t", broker_url{false, "[fe80::1]", 1883, "t"}},
        // What is refused: the option scan gives the usage text.
        {"tcp://broker/t", std::nullopt},
        {"MQTT://broker/t", std::nullopt},
        {"mqtt://broker", std::nullopt},     // no topic
        {"mqtt://broker/", std::nullopt},    // empty topic
        {"mqtt:///t", std::nullopt},         // no host
        {"mqtt://broker:/t", std::nullopt},  // empty port
        {"mqtt://broker:0/t", std::nullopt}, // ports are 1 to 65535
        {"mqtt://broker:65536/t", std::nullopt},
        {"mqtt://broker:99999999999999999999/t", std::nullopt},
        {"mqtt://broker:8x/t", std::nullopt},
        {"mqtt://[::1/t", std::nullopt},
        {"mqtt://[]/t", std::nullopt},
        {"mqtt://broker/sensors/#", std::nullopt}, // wildcards are for subscribers
        {"mqtt://broker/sensors/+/b1", std::nullopt},
        {"mqtt://meter:secret@broker/t", std::nullopt}, // never a password in argv
        {"mqtt://meter@broker/t", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_broker_url(c.text), c.want) << c.text;
}

TEST(Credentials, UserOnTheFirstLinePasswordOnTheSecond)
{
    const struct {
        const char* text;
        const char *user, *password; // user null: refused
    } cases[] = {
        {"meter\ns3cret\n", "meter", "s3cret"},
        {"meter\ns3cret", "meter", "s3cret"},
        {"meter\r\ns3cret\r\n", "meter", "s3cret"}, // written on another system
        {"meter\n", "meter", ""},
        {"meter\n pass word \nignored\n", "meter", " pass word "},
        {"", nullptr, nullptr},
        {"\ns3cret\n", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const auto got = parse_credentials(c.text);
        if (!c.user) {
            EXPECT_FALSE(got) << c.text;
            continue;
        }
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(got->user, c.user);
        EXPECT_EQ(got->password, c.password);
    }
}

TEST(ClientId, StableAndSafeAsAFileName)
{
    EXPECT_EQ(client_id("host1", "sensors/host1/room 2"), "meterd-host1-sensors_host1_room_2");
    EXPECT_EQ(client_id("a.b", "x-y_z"), "meterd-a_b-x-y_z");
    EXPECT_NE(client_id("h", "sensors/a"), client_id("h", "sensors/b"));
}

TEST(ScanOptions, PublishingOptions)
{
    const char* argv[] = {"meterd",   "-mmqtt://b/sensors/h/n", "-k/etc/meterd/login",
                          "-cca.pem", "-q/var/lib/meterd",      "/dev/ttyUSB0"};
    const scan_result r = scan_options(mode_defaults("meterd"), 6, argv);
    EXPECT_EQ(r.what, command::run);
    EXPECT_EQ(r.device, 5);
    EXPECT_EQ(r.set.broker, "mqtt://b/sensors/h/n");
    EXPECT_EQ(r.set.credentials_file, "/etc/meterd/login");
    EXPECT_EQ(r.set.ca_file, "ca.pem");
    EXPECT_EQ(r.set.buffer_dir, "/var/lib/meterd");

    for (const char* bad : {"-mhttp://b/t", "-m", "-k", "-c", "-q"}) {
        const char* args[] = {"meterd", bad, "/dev/ttyUSB0"};
        EXPECT_EQ(scan_options(mode_defaults("meterd"), 3, args).what, command::usage) << bad;
    }
}
