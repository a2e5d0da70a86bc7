/*
 * Entry point of the vurosfm03 module: the driver descriptor, the operation
 * table, the USB id and sensor model tables, the active-model globals and the
 * small lifecycle operations (driver init, discover, attach, detach, free).
 */
#include "vr2549.h"

#include <libintl.h>
#include <libusb.h>
#include <locale.h>
#include <mutex>
#include <stdlib.h>

#include "community_ops.h"
#include "vrfile.h"

#define _(text) dcgettext(VURO_TEXT_DOMAIN, text, LC_MESSAGES)

#define VURO_API_MAJOR 0
#define VURO_API_MINOR 10
#define VURO_API_FUNCTION 2
#define VURO_COMMUNITY_DRIVER_ID 22 /* libfprint's driver id of the sensor (VURO2549_ID) */
#define VURO_OPS_TIMEOUT_MS 30000
#define VURO_USR_STATE_FREE 11 /* after the last OpsType */

const usb_id vuro_usb_device_id_table[] = {
    {VURO_USB_VID, 0x2547, VURO_DEVICE_NAME},
    {VURO_USB_VID, 0x2548, VURO_DEVICE_NAME},
    {VURO_USB_VID, 0x2549, VURO_DEVICE_NAME},
    {0, 0, NULL},
};

/* Probed by discovery in this order. */
const T_VP m_vp[VURO_MODEL_COUNT] = {
    {1, 0x2549, 9856, 28000, VURO_DEVICE_NAME},
    {1, 0x2547, 13824, 28000, VURO_DEVICE_NAME},
    {1, 0x2548, 8024, 28000, VURO_DEVICE_NAME},
};

int m_dev_type = 0x2549;
int m_imgSize = 9856;
int m_fileLen = 28000;
const char *m_fileName = VURO_DEVICE_NAME;
/* Written by discovery on a host thread; the poll loops of enroll, verify and
 * identify may read it on another host thread at any moment (atomic loads). */
volatile sig_atomic_t g_usb_dev_plug_out = 0;
/* Written by every entry point; the stop operation may read it at any moment
 * on another host thread to choose the capture worker to stop. */
int m_usr_state = OPS_TYPE_COMM;

/* Whole-value atomic stores, so that a reader on another thread sees the old
 * or the new value, never a torn one, and the race is a declared one. */
static void vuro_set_usr_state(int state)
{
    __atomic_store_n(&m_usr_state, state, __ATOMIC_SEQ_CST);
}

static void vuro_set_plug_out(sig_atomic_t absent)
{
    __atomic_store_n(&g_usb_dev_plug_out, absent, __ATOMIC_RELEASE);
}

/*
 * The operations that live in other units. They are declared weak here so
 * that ops_configure installs a slot only when the unit that defines its
 * operation is part of the module: a missing unit leaves its slot null (the
 * host then reports the operation as unsupported) instead of failing the
 * link or installing a placeholder. In vurosfm03.so every unit of the driver
 * folder is linked, so every defined operation is found. A program linking
 * the static library vurodrv gets an operation only when it pulls the
 * defining unit in itself (weak references do not pull archive members).
 */
#pragma weak vuro_ops_open
#pragma weak vuro_ops_close
#pragma weak vuro_ops_enroll
#pragma weak vuro_ops_verify
#pragma weak vuro_ops_identify
#pragma weak vuro_ops_search
#pragma weak vuro_ops_clean
#pragma weak vuro_ops_stop_by_user

static void vuro_install_lifecycle_ops(bio_dev *dev)
{
    dev->ops_configure = ops_configure;
    dev->ops_driver_init = vuro_ops_driver_init;
    dev->ops_free = vuro_ops_free;
    dev->ops_discover = vuro_ops_discover;
    dev->ops_capture = NULL;
    dev->ops_get_feature_list = NULL;
    dev->ops_feature_rename = NULL;
    dev->ops_get_dev_status_mesg = community_ops_get_dev_status_mesg;
    dev->ops_get_ops_result_mesg = community_ops_get_ops_result_mesg;
    dev->ops_get_notify_mid_mesg = community_ops_get_notify_mid_mesg;
    dev->ops_attach = vuro_ops_attach;
    dev->ops_detach = vuro_ops_detach;
}

/* Each address is null when its unit is not linked (see above). */
static void vuro_install_capture_ops(bio_dev *dev)
{
    dev->ops_open = vuro_ops_open;
    dev->ops_close = vuro_ops_close;
    dev->ops_enroll = vuro_ops_enroll;
    dev->ops_verify = vuro_ops_verify;
    dev->ops_identify = vuro_ops_identify;
    dev->ops_search = vuro_ops_search;
    dev->ops_clean = vuro_ops_clean;
    dev->ops_stop_by_user = vuro_ops_stop_by_user;
}

static void vuro_describe(bio_dev *dev)
{
    /* The host keeps the names as given and never frees them. */
    dev->device_name = const_cast<char *>(VURO_DEVICE_NAME);
    dev->full_name = const_cast<char *>(VURO_DEVICE_NAME);
    dev->drv_api_version.major = VURO_API_MAJOR;
    dev->drv_api_version.minor = VURO_API_MINOR;
    dev->drv_api_version.function = VURO_API_FUNCTION;
    dev->bioinfo.biotype = BioT_FingerPrint;
    dev->bioinfo.stotype = StoT_OS;
    dev->bioinfo.eigtype = EigT_Eigenvalue;
    dev->bioinfo.vertype = VerT_Software;
    dev->bioinfo.idtype = IdT_Software;
    dev->bioinfo.bustype = BusT_USB;
    dev->usb_info.id_table = vuro_usb_device_id_table;
    dev->usb_info.driver_data = 0;
}

static community_fpdev *vuro_new_private_record(void)
{
    community_fpdev *priv = static_cast<community_fpdev *>(calloc(1, sizeof(community_fpdev)));
    if (priv == NULL)
        return NULL;
    priv->dev = NULL;
    priv->community_driver_id = VURO_COMMUNITY_DRIVER_ID;
    priv->ops_timeout_ms = VURO_OPS_TIMEOUT_MS;
    return priv;
}

int ops_configure(bio_dev *dev, GKeyFile *conf)
{
    get_vuro_driver_config();
    vuro_print_debug(">>%s\n", __func__);

    dev->driver_id = bio_get_empty_driver_id();
    vuro_describe(dev);
    vuro_install_lifecycle_ops(dev);
    vuro_install_capture_ops(dev);

    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    bio_set_ops_result(dev, OPS_COMM_SUCCESS);
    bio_set_notify_mid(dev, NOTIFY_COMM_IDLE);
    dev->enable = bio_dev_is_enable(dev, conf);

    community_fpdev *priv = vuro_new_private_record();
    if (priv == NULL) {
        /* Without its private record the device cannot run: the host drops it. */
        vuro_print_error("%s: no memory for the private record\n", __func__);
        dev->dev_priv = NULL;
        return -1;
    }
    dev->dev_priv = priv;
    community_para_config(dev, conf);
    if (community_backend_requested(dev, conf))
        community_install_ops(dev);
    return 0;
}

int vuro_ops_driver_init(bio_dev *dev)
{
    (void)dev;
    get_vuro_driver_config();
    vuro_print_debug(">>%s\n", __func__);
    vuro_set_usr_state(OPS_TYPE_COMM);
    vuro_print_warning("vuro_ops_driver_init version: %s, %s %s\n", VURO_DRIVER_VERSION, __DATE__,
                       __TIME__);
    return 0;
}

/* Discovery probes through libusb's default context, which the transport
 * otherwise creates only when it opens the sensor. One reference is taken
 * here for the life of the process, so the context also outlives the
 * transport's own init/exit pairs. */
static bool vuro_usb_default_context_ready(void)
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        int rc = libusb_init(NULL);
        ready = rc == LIBUSB_SUCCESS;
        if (!ready)
            vuro_print_warning("libusb_init failed: %s\n", libusb_error_name(rc));
    });
    return ready;
}

static bool vuro_model_answers(int pid)
{
    if (!vuro_usb_default_context_ready())
        return false;
    libusb_device_handle *handle = libusb_open_device_with_vid_pid(NULL, VURO_USB_VID, pid);
    if (handle == NULL)
        return false;
    libusb_close(handle);
    return true;
}

static void vuro_take_model(const T_VP *row)
{
    vuro_set_plug_out(0);
    m_fileName = row->file;
    m_dev_type = row->pid;
    m_fileLen = row->tempSize;
    m_imgSize = row->imgSize;
}

int vuro_ops_discover(bio_dev *dev)
{
    get_vuro_driver_config();
    vuro_print_debug(">>%s\n", __func__);
    vuro_set_usr_state(OPS_TYPE_COMM);
    vuro_print_info(_("Detect %s device %s\n"), dev->device_name, VURO_DRIVER_VERSION);

    for (const T_VP &row : m_vp) {
        if (!vuro_model_answers(row.pid)) {
            vuro_print_warning("Error finding USB device %x\n", row.pid);
            vuro_set_plug_out(1);
            continue;
        }
        vuro_take_model(&row);
        vuro_print_info(_("There is %d %x fingerprint device detected\n"), 1, m_dev_type);
        vuro_print_warning("%s g_usb_dev_plug_out = %d\n", __func__, (int)g_usb_dev_plug_out);
        return 1;
    }
    vuro_print_info(_("No %s fingerprint device detected\n"), dev->device_name);
    return 0;
}

void vuro_ops_attach(bio_dev *dev)
{
    (void)dev;
    get_vuro_driver_config();
    vuro_print_debug(">>%s\n", __func__);
    vuro_set_usr_state(OPS_TYPE_COMM);
    vuro_print_warning("usb device plug in \n");
}

void vuro_ops_detach(bio_dev *dev)
{
    (void)dev;
    get_vuro_driver_config();
    vuro_print_debug(">>%s\n", __func__);
    vuro_set_usr_state(OPS_TYPE_COMM);
    vuro_print_warning("usb device plug out \n");
}

/* The host closes the device (workers joined, sensor closed) before this. */
void vuro_ops_free(bio_dev *dev)
{
    get_vuro_driver_config();
    vuro_print_debug(">>%s\n", __func__);
    community_fpdev *priv = static_cast<community_fpdev *>(dev->dev_priv);
    if (priv == NULL)
        return;
    vuro_set_usr_state(VURO_USR_STATE_FREE);
    free(priv->aes_key);
    free(priv);
    dev->dev_priv = NULL;
}
