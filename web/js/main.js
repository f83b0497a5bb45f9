// Entry point: who is signed in, which view the path asks for, and the
// links that move between views without a page load.

import * as api from "./api.js";
import { renderHome } from "./views/home.js";
import { renderLogin } from "./views/login.js";
import { renderShare } from "./views/share.js";
import { renderUsers } from "./views/users.js";
import { h } from "./dom.js";

// The OAuth2 callback always lands on "/", so the route asked for before
// leaving for the identity provider is kept here until we are back.
const RETURN_KEY = "tessera.returnTo";

const routes = new Map([
  ["/", renderHome],
  ["/share", renderShare],
  ["/users", renderUsers],
]);

const state = { me: null, notice: "" };

function routePath() {
  const path = location.pathname.replace(/\/+$/, "");
  return path === "" ? "/" : path;
}

async function loadIdentity() {
  try {
    state.me = await api.whoAmI();
    api.setXsrfToken(state.me.xsrftoken);
  } catch (err) {
    if (!(err instanceof api.ApiError) || !err.signedOut) throw err;
    state.me = null;
    api.setXsrfToken("");
  }
}

function navigate(path, { replace = false } = {}) {
  if (replace) history.replaceState(null, "", path);
  else history.pushState(null, "", path);
  render();
}

// Called by a view whose guarded call met the login page: the cookie is gone.
function signedOut(reason) {
  state.me = null;
  api.setXsrfToken("");
  state.notice = reason ? `Please sign in again (${reason}).` : "";
  render();
}

async function signedIn() {
  await loadIdentity();
  history.replaceState(null, "", location.pathname + location.search);
  render();
}

function updateHeader() {
  const me = state.me;
  document.getElementById("nav").hidden = !me;
  document.getElementById("who").hidden = !me;
  document.getElementById("nav-users").hidden = !(me && me.isAdmin);
  document.getElementById("who-login").textContent = me ? me.displayName || me.login : "";
  for (const a of document.querySelectorAll("#nav a")) {
    a.classList.toggle("active", a.getAttribute("href") === routePath());
  }
}

function render() {
  updateHeader();
  const view = document.getElementById("view");
  const ctx = { me: state.me, navigate, signedOut, signedIn, returnKey: RETURN_KEY };
  let content;
  if (!state.me) {
    // Where the guard's 401 page sends browsers; the path stays for after sign-in.
    if (location.hash !== "#login") {
      history.replaceState(null, "", location.pathname + location.search + "#login");
    }
    content = renderLogin(ctx, state.notice);
    state.notice = "";
  } else {
    if (location.hash === "#login") {
      history.replaceState(null, "", location.pathname + location.search);
    }
    const renderView = routes.get(routePath());
    content = renderView
      ? renderView(ctx)
      : h(
          "section",
          { class: "card" },
          h("h1", {}, "Not found"),
          h("p", {}, "No page of this application lives at ", h("code", {}, location.pathname), "."),
          h("p", {}, h("a", { href: "/", "data-link": true }, "Back to the start")),
        );
  }
  view.replaceChildren(content);
  const first = view.querySelector("[autofocus]");
  if (first) first.focus();
}

function onClick(event) {
  const a = event.target.closest("a[data-link]");
  if (!a || event.defaultPrevented || event.button !== 0) return;
  if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
  const url = new URL(a.href);
  if (url.origin !== location.origin) return;
  event.preventDefault();
  if (url.pathname !== location.pathname) navigate(url.pathname + url.search);
}

async function start() {
  document.addEventListener("click", onClick);
  window.addEventListener("popstate", render);
  window.addEventListener("hashchange", render);
  document.getElementById("logout").addEventListener("click", () => {
    sessionStorage.removeItem(RETURN_KEY);
    location.assign("/Logout");
  });
  try {
    await loadIdentity();
  } catch (err) {
    document.getElementById("view").replaceChildren(
      h("section", { class: "card" }, h("h1", {}, "The server did not answer"), h("p", { class: "status error", role: "alert" }, err.message)),
    );
    return;
  }
  const returnTo = sessionStorage.getItem(RETURN_KEY);
  if (state.me && returnTo) {
    sessionStorage.removeItem(RETURN_KEY);
    if (returnTo.startsWith("/") && !returnTo.startsWith("//")) history.replaceState(null, "", returnTo);
  }
  render();
}

start();
