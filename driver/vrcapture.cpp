/*
 * Capture state shared by the operation thread and its capture worker. All of
 * it is zero at load and lives as long as the module.
 */
#include "vrcapture.h"

vr_flag_t running_stage{MODE_INIT};
vr_flag_t success_capture_image_flag{0};
vr_flag_t do_request_to_end_capture_process{0};
std::atomic<int> enroll_step_num{0};
vr_flag_t enroll_capture_error_flag{0};
vr_flag_t enroll_merge_error_cnt{0};
std::atomic<int> opFeatureCnt{0};
std::atomic<unsigned char> m_bopTimeout{0};
std::atomic<unsigned char> m_bThreadFailExit{0};
std::atomic<int> m_verifyExit{0};
std::atomic<int> m_enrollExit{0};
std::atomic<pthread_t> m_thrdHdlVerify{0};
std::atomic<pthread_t> m_thrdHdlEnroll{0};
int vr_chk_reset = 0;
time_t vr_chk_time = 0;

unsigned char g_imgbuf[VR_IMGBUF_SIZE];
unsigned char opFeatureArr[VR_FEATURE_ROWS][VR_FEATURE_SIZE];
int opnCharNumArr[VR_FEATURE_ROWS][VR_CHARNUM_ENTRIES];
unsigned char opFeature[VR_FEATURE_SIZE];
int opnCharNum[VR_CHARNUM_ENTRIES];
unsigned char opFeatureOut[VR_FEATURE_SIZE];

static_assert(std::atomic<sig_atomic_t>::is_always_lock_free, "capture flags must be lock-free");
static_assert(std::atomic<pthread_t>::is_always_lock_free, "thread handles must be lock-free");
static_assert(sizeof(vr_flag_t) == sizeof(sig_atomic_t), "capture flags stay int-sized");

void vr_capture_begin(int stage)
{
    // No worker runs yet: the worker started after this sees every value below.
    lower_success_capture_image_flag();
    do_request_to_end_capture_process = 0;
    enroll_step_num = 0;
    opFeatureCnt = 0;
    if (stage == MODE_ENROLL) {
        enroll_capture_error_flag = 0;
        enroll_merge_error_cnt = 0;
    }
    running_stage = stage;
}
