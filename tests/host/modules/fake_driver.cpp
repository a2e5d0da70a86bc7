// A small driver module for the host's loader and command-line tests. It
// fills a record the way a real driver does; environment variables choose
// what discovery finds (FAKE_SENSOR=1) and what ops_configure returns
// (FAKE_CONFIGURE_RC).
#include <stdlib.h>

#include "biometric_host.h"

#define FAKE_API extern "C" __attribute__((visibility("default")))

namespace
{

const usb_id kIdTable[] = {{0x2541, 0x2549, "fake"}, {0, 0, nullptr}};

int env_int(const char *name)
{
    const char *value = getenv(name);
    return value ? atoi(value) : 0;
}

int fake_driver_init(bio_dev *)
{
    return 0;
}
int fake_discover(bio_dev *)
{
    return env_int("FAKE_SENSOR") ? 1 : 0;
}
const char *fake_notify_text(bio_dev *dev)
{
    return bio_get_notify_mid(dev) == 1105 ? "fake prompt" : nullptr;
}

} // namespace

/* Times ops_free ran; the loader test reads it. */
extern "C" {
__attribute__((visibility("default"))) int fake_free_calls = 0;
}

static void fake_free(bio_dev *dev)
{
    fake_free_calls++;
    dev->dev_priv = nullptr;
}

FAKE_API int ops_configure(bio_dev *dev, GKeyFile *conf)
{
    dev->driver_id = bio_get_empty_driver_id();
    dev->full_name = const_cast<char *>("Fake sensor");
    dev->drv_api_version = {0, 10, 2};
    dev->bioinfo.biotype = BioT_FingerPrint;
    dev->usb_info.id_table = kIdTable;
    dev->ops_configure = ops_configure;
    dev->ops_driver_init = fake_driver_init;
    dev->ops_discover = fake_discover;
    dev->ops_free = fake_free;
    dev->ops_get_notify_mid_mesg = fake_notify_text;
    bio_set_dev_status(dev, 0);
    bio_set_ops_result(dev, 0);
    bio_set_notify_mid(dev, 0);
    dev->enable = bio_dev_is_enable(dev, conf);
    return env_int("FAKE_CONFIGURE_RC");
}
