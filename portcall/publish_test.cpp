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
        std::string text;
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
        // Topics no broker takes for publishing.
        {"mqtt://broker/$SYS/x", std::nullopt},
        {"mqtt://broker/a\xff", std::nullopt},         // not UTF-8
        {"mqtt://broker/a\xc3", std::nullopt},         // cut inside a character
        {"mqtt://broker/a\xc0\xaf", std::nullopt},     // an overlong form
        {"mqtt://broker/a\xed\xa0\x80", std::nullopt}, // a surrogate
        {"mqtt://broker/a\tb", std::nullopt},
        {"mqtt://broker/" + std::string(65536, 'a'), std::nullopt},
        {"mqtt://broker/" + std::string(65535, 'a'),
         broker_url{false, "broker", 1883, std::string(65535, 'a')}},
        {"mqtt://broker/caf\xc3\xa9/\xe2\x82\xac",
         broker_url{false, "broker", 1883, "caf\xc3\xa9/\xe2\x82\xac"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_broker_url(c.text), c.want) << c.text.substr(0, 40);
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

// The id names the host and the buffer's own tag: two boards of one host, or two hosts with one
// name, never share it; topics play no part (two that differ only in a '/' got one id before).
TEST(ClientId, HostAndTheBuffersTag)
{
    EXPECT_EQ(client_id("host1", "0123456789abcdef"), "meterd-host1-0123456789abcdef");
    EXPECT_EQ(client_id("a.b c", "t"), "meterd-a_b_c-t");
    EXPECT_EQ(client_id(std::string(100, 'h'), "t").size(), 7 + 40 + 2u);
}

TEST(BoardBuffer, NamedAfterTheDeviceArgument)
{
    const struct {
        const char *argument, *name;
    } cases[] = {
        {"/dev/ttyUSB0", "ttyUSB0"},
        {"ttyUSB0", "ttyUSB0"},
        {"greenhouse", "greenhouse"},
        {"/dev/serial/by-id/usb-X_Y-if00", "serial_by-id_usb-X_Y-if00"},
        {"..", "_.."},
        {"", "_"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(board_buffer_name(c.argument), c.name) << c.argument;
}

TEST(ScanOptions, PublishingOptions)
{
    const char* argv[] = {"meterd",
                          "-mmqtt://b/sensors/h/n",
                          "-k/etc/meterd/login",
                          "-cca.pem",
                          "-q/var/lib/meterd",
                          "-eclient.pem",
                          "-j",
                          "-a",
                          "/dev/ttyUSB0"};
    const scan_result r = scan_options(mode_defaults("meterd"), 9, argv);
    EXPECT_EQ(r.what, command::run);
    EXPECT_EQ(r.device, 8);
    EXPECT_EQ(r.set.client_cert_file, "client.pem");
    EXPECT_TRUE(r.set.json);
    EXPECT_TRUE(r.set.availability);
    EXPECT_EQ(r.set.broker, "mqtt://b/sensors/h/n");
    EXPECT_EQ(r.set.credentials_file, "/etc/meterd/login");
    EXPECT_EQ(r.set.ca_file, "ca.pem");
    EXPECT_EQ(r.set.buffer_dir, "/var/lib/meterd");

    for (const char* bad : {"-mhttp://b/t", "-m", "-k", "-c", "-q", "-e", "-jx", "-ax"}) {
        const char* args[] = {"meterd", bad, "/dev/ttyUSB0"};
        EXPECT_EQ(scan_options(mode_defaults("meterd"), 3, args).what, command::usage) << bad;
    }
}
