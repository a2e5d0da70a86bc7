/*
 * Names in the host configuration (a GLib key file) that both the host library
 * and biohost read: the host's own group with its keys, and the keys of a
 * device's group.
 */
#ifndef BIO_CONFIG_KEYS_H
#define BIO_CONFIG_KEYS_H

inline constexpr char kHostGroup[] = "biohost";
inline constexpr char kKeyDatabase[] = "Database";
inline constexpr char kKeyTimeout[] = "TimeoutMs";
inline constexpr char kKeyPrintLevel[] = "PrintLevel";
inline constexpr char kKeyEnable[] = "Enable";
inline constexpr char kKeyBackend[] = "Backend";
inline constexpr char kKeyDriver[] = "Driver";
inline constexpr char kBackendCommunity[] = "community";
/* Environment variable naming the folder of the message catalogs. */
inline constexpr char kLocaleDirEnv[] = "BIO_LOCALEDIR";

#endif
