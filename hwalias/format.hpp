// What an alias file may hold and where alias files live: the setting keys, the attributes a
// selector can match, the two alias directories and the "/dev/" prefix of a device argument.
// The reader, the lookup, the hwalias command and portcall's hint all take it from here.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hwalias {

// The keys that are settings; every other key of a line with '=' is a selector. For each
// setting the last line of its key wins.
constexpr std::string_view key_class = "class";     // the device class to scan
constexpr std::string_view key_dev = "dev";         // glob for the node name handed back
constexpr std::string_view key_devname = "devname"; // constant name passed through
// Glob for the device's place on the bus: its name in the USB device directory, the bus number
// and the chain of hub ports ("1-1.2" is port 2 of the hub in port 1 of bus 1).
constexpr std::string_view key_port = "port";
// Glob for the interface number (interface_number_attribute) below which the nodes handed back
// lie: one port of a multi-port adapter.
constexpr std::string_view key_interface = "interface";
constexpr std::array<std::string_view, 5> setting_keys = {key_class, key_dev, key_devname, key_port,
                                                          key_interface};

// The class an alias file without a class line scans, and the only one that scans anything.
constexpr std::string_view usb_class = "usb";

// Whether a line with this key is a setting rather than a selector.
constexpr bool is_setting_key(std::string_view key)
{
    for (std::string_view k : setting_keys)
        if (k == key)
            return true;
    return false;
}

// The attributes read from every USB device, in the order the scan reads them; they are the
// only names a selector can match.
constexpr std::array<const char*, 5> attribute_names = {"serial", "manufacturer", "product",
                                                        "idProduct", "idVendor"};

// The attribute of an interface directory that the interface line matches: two hex digits, as
// sysfs writes them ("00", "0a").
constexpr const char* interface_number_attribute = "bInterfaceNumber";

// The index of `name` in attribute_names, or nothing when no selector of that name can hold.
constexpr std::optional<std::size_t> attribute_index(std::string_view name)
{
    for (std::size_t i = 0; i < attribute_names.size(); ++i)
        if (name == attribute_names[i])
            return i;
    return std::nullopt;
}

// One line of an alias file, without its line feed: KEY=VALUE.
inline std::string setting_line(std::string_view key, std::string_view value)
{
    return std::string(key).append("=").append(value);
}

// Alias files are a few short lines; whatever lies beyond this many bytes is not read.
constexpr std::size_t alias_file_max = 511;

// The system alias directory of a running system, and the home one below $HOME.
constexpr std::string_view system_alias_dir = "/etc/hwalias.d";
constexpr std::string_view home_alias_subdir = ".hwalias.d";
constexpr std::string_view alias_file_ext = ".conf";

// The file of alias `name` in `dir`: DIR/NAME.conf.
std::string alias_path(std::string_view dir, std::string_view name);
// The system alias file of `name` (alias_dir/NAME.conf).
std::string system_alias_path(const std::string& alias_dir, const std::string& name);
// $HOME/.hwalias.d, or nothing when HOME is not set.
std::optional<std::string> home_alias_dir();
// $HOME/.hwalias.d/NAME.conf, or nothing when HOME is not set.
std::optional<std::string> home_alias_path(const std::string& name);

// The prefix of a device argument that the lookup puts back in front of the node it gives.
constexpr std::string_view dev_prefix = "/dev/";

// An alias name as the lookup takes it from a device argument: without a leading "/dev/".
constexpr std::string_view alias_name(std::string_view arg)
{
    return arg.starts_with(dev_prefix) ? arg.substr(dev_prefix.size()) : arg;
}

} // namespace hwalias
