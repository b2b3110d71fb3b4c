/*
 * Drives one curl transfer to its end in a loop that also watches the context, and reports either
 * curl's result or the failure that stopped it.
 */
#include "api/perform.h"

namespace orvanta::api {

Transfer perform(const util::Context& ctx, CURLM* multi, CURL* easy, StopWhen stop) {
    Transfer t;
    if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
        t.ended = util::Failure(curl_multi_strerror(mc));
        return t;
    }
    {
        // Ends (waiting for a wake-up under way) before the handles can go.
        auto wake = ctx.onCancel([multi] { curl_multi_wakeup(multi); });
        while (true) {
            int running = 0;
            if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
                t.ended = util::Failure(curl_multi_strerror(mc));
                break;
            }
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg == CURLMSG_DONE) t.code = msg->data.result;
            }
            // Completion is tested before the context, so a transfer that finishes in the same
            // round as a cancellation keeps its result.
            if (t.code || running == 0) break;
            if (auto err = ctx.err(); err && (stop == StopWhen::ContextEnds || err->is<util::Canceled>())) {
                t.ended = *err;
                break;
            }
            // Waits at most one second; a cancellation wakes it early, while a passed deadline is
            // noticed on the next round.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
    curl_multi_remove_handle(multi, easy);
    return t;
}

}  // namespace orvanta::api
