/*
 * Assembles the server's route tree once. Login, API and file handlers are registered on mainMux,
 * with the common and admin groups in muxes of their own behind authentication; the whole is then
 * wrapped in WebSecurity and mounted under the host name. The same auth manager that serves the
 * login routes is returned with the tree.
 */
#include "rootmux/rootmux.hpp"

#include "auth/guard.hpp"
#include "auth/share.hpp"
#include "auth/store.hpp"
#include "common/fallback.hpp"
#include "middlewares/middlewares.hpp"
#include "models/data_handler.hpp"
#include "platform/env/env.hpp"
#include "platform/http/fileserver.hpp"
#include "platform/http/fs.hpp"
#include "platform/http/recorder.hpp"
#include "platform/http/servemux.hpp"

namespace tessera::rootmux {

namespace http = platform::http;

namespace {



}  // namespace

RootMux CreateRootMux(const std::string& staticDir) {
  const std::string hostname = platform::env::Get("HOSTNAME");

  auto mainMux = http::NewServeMux();
  const auth::Manager m = auth::NewManager();
  // The lambda captures m by copy, so it does not depend on this function's local after the
  // return.
  mainMux->Handle("/OAuth2Login", [m](http::ResponseWriter& w, http::Request& r) { m.HandleOAuth2Login(w, r); });
  mainMux->Handle("/OAuth2Callback", m.HandleOAuth2Callback());
  mainMux->Handle("/Logout", [m](http::ResponseWriter& w, http::Request& r) { m.HandleLogout(w, r); });
  mainMux->Handle("/Login", [m](http::ResponseWriter& w, http::Request& r) { m.HandleInMemoryLogin(w, r); });

  auto dh = models::NewDataHandler();
  mainMux->Handle("/api/", [dh](http::ResponseWriter& w, http::Request& r) { dh->ProcessAPI(w, r); });

  auto commonMux = http::NewServeMux();
  // Registered on its own with the full path because it passes false as the last argument, where
  // the rest of the group passes true.
  mainMux->Handle("/api/common/WhoAmI", auth::ValidateAuthMiddleware(auth::WhoAmI(), {"*"}, false));
  commonMux->Handle("/Share", auth::GetShareToken);
  // The prefix is stripped before authentication and routing, so "/Share" in commonMux answers
  // /api/common/Share.
  mainMux->Handle("/api/common/",
                  http::StripPrefix("/api/common", auth::ValidateAuthMiddleware(http::HandlerOf(commonMux), {"*"}, true)));

  auto adminMux = http::NewServeMux();
  adminMux->Handle("/users/", auth::ProcessUsers);
  mainMux->Handle("/api/admin/",
                  http::StripPrefix("/api/admin", auth::ValidateAuthMiddleware(http::HandlerOf(adminMux), {"ADMIN"}, true)));

  auto files = std::make_shared<common::FallBackWrapper>(http::Dir(staticDir));
  mainMux->Handle("/", middlewares::NoCache(http::FileServer(files)));

  auto mux = http::NewServeMux();
  // With HOSTNAME set to box, the pattern is "box/" and the origin argument "*.box:*".
  mux->Handle(hostname + "/", middlewares::WebSecurity(http::HandlerOf(mainMux), "*." + hostname + ":*", false));

  http::ResponseRecorder rec;
  auto req = http::NewRequest("GET", "/");
  // Runs the middleware around an empty handler to record the headers it sets. Its arguments must
  // match those used for mux above, or the recorded headers could differ from the served ones.
  middlewares::WebSecurity([](http::ResponseWriter&, http::Request&) {}, "*." + hostname + ":*", false)(rec, req);
  return RootMux{http::HandlerOf(mux), m, rec.Header()};
}

}  // namespace tessera::rootmux
