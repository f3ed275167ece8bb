#include "integrations/approvals.hpp"

#include "app/app_state.hpp"
#include "integrations/config.hpp"
#include "integrations/http_client.hpp"
#include "integrations/integration_state.hpp"
#include "integrations/settings.hpp"

namespace tavrinel {

boost::asio::awaitable<Json> cloud_status(std::shared_ptr<AppState> app) {
    Json relay;
    {
        auto& slot = app->integrations->relay_status;
        auto guard = co_await slot.mutex.lock();
        relay = slot.value;
    }
    const bool configured = load_cloud_config(app->data_dir).ok();
    // A configuration that can no longer be read means no connection now,
    // even before the relay's next cycle says so.
    if (!configured) relay = initial_relay_status();
    co_return Json{{"configured", configured}, {"endpoint", kCloudMcpEndpoint}, {"note", kCloudNote}, {"relay", relay}};
}

boost::asio::awaitable<Result<Json>> approve_connection(std::shared_ptr<AppState> app, Json body) {
    // The configuration comes first: without a gateway the body does not matter.
    TVL_CO_TRY(CloudConfig config, load_cloud_config(app->data_dir));
    const auto uid = body.is_object() ? body.find("uid") : body.end();
    if (!body.is_object() || uid == body.end() || !uid->is_string()) co_return Error(kChooseAssistantRequest);
    const auto allow = body.find("allow");
    if (allow == body.end() || !allow->is_boolean()) co_return Error(kChooseAllowOrDeny);

    TVL_CO_TRY(std::shared_ptr<HttpClient> client, relay_http_client());
    OutboundRequest request = OutboundRequest::post(config.base_url + "/device/approve", kGatewayAnswerTooLarge);
    request.with_bearer(config.device_token).with_json(Json{{"allow", *allow}, {"uid", *uid}});
    auto permit = co_await app->integrations->outbound_calls.acquire();
    TVL_CO_TRY(OutboundResponse answer, co_await client->send(std::move(request)));
    TVL_CO_TRY_VOID(check_status(answer));
    co_return json_body(answer);
}

boost::asio::awaitable<Result<Json>> revoke_connections(std::shared_ptr<AppState> app) {
    TVL_CO_TRY(CloudConfig config, load_cloud_config(app->data_dir));
    TVL_CO_TRY(std::shared_ptr<HttpClient> client, relay_http_client());
    OutboundRequest request = OutboundRequest::post(config.base_url + "/device/revoke", kGatewayAnswerTooLarge);
    request.with_bearer(config.device_token);
    auto permit = co_await app->integrations->outbound_calls.acquire();
    TVL_CO_TRY(OutboundResponse answer, co_await client->send(std::move(request)));
    // With redirects off a 3xx means nothing was revoked at this address; only
    // a 2xx answer is reported as done.
    TVL_CO_TRY_VOID(check_success(answer));
    co_return Json{{"revoked", true}};
}

}  // namespace tavrinel
