// Entry point: who is signed in, which view the path asks for, and the
// links that move between views without a page load.

import * as api from "./api.js";
import { renderHome } from "./views/home.js";
import { renderLogin } from "./views/login.js";
import { renderShare } from "./views/share.js";
import { renderUsers } from "./views/users.js";
import { h } from "./dom.js";
import { explain } from "./messages.js";

// The OAuth2 callback always lands on "/", so the route asked for before
// leaving for the identity provider is kept here until we are back.
const RETURN_KEY = "tessera.returnTo";

// Path → [page title, view].
const routes = new Map([
  ["/", ["Me", renderHome]],
  ["/share", ["Share a link", renderShare]],
  ["/users", ["Users", renderUsers]],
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
function signedOut(err) {
  state.me = null;
  api.setXsrfToken("");
  state.notice = err ? explain(err) : "";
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
    const current = a.getAttribute("href") === routePath();
    a.classList.toggle("active", current);
    if (current) a.setAttribute("aria-current", "page");
    else a.removeAttribute("aria-current");
  }
}

function render() {
  updateHeader();
  const view = document.getElementById("view");
  const ctx = { me: state.me, navigate, signedOut, signedIn, returnKey: RETURN_KEY };
  let content;
  let title;
  if (!state.me) {
    // Where the guard's 401 page sends browsers; the path stays for after sign-in.
    if (location.hash !== "#login") {
      history.replaceState(null, "", location.pathname + location.search + "#login");
    }
    title = "Sign in";
    content = renderLogin(ctx, state.notice);
    state.notice = "";
  } else {
    if (location.hash === "#login") {
      history.replaceState(null, "", location.pathname + location.search);
    }
    const route = routes.get(routePath());
    title = route ? route[0] : "Not found";
    content = route
      ? route[1](ctx)
      : h(
          "section",
          { class: "card" },
          h("h1", {}, "Not found"),
          h("p", {}, "No page of this application lives at ", h("code", {}, location.pathname), "."),
          h("p", {}, h("a", { href: "/", "data-link": true }, "Back to the start")),
        );
  }
  document.title = `${title} · tessera`;
  view.replaceChildren(content);
  // Focus moves into the new view (its first field, or its heading) so that
  // keyboard and screen-reader users start there; focusing from script
  // instead of the autofocus attribute, which browsers ignore after the
  // page's first focus.
  const first = view.querySelector("[data-focus]") || view.querySelector("h1");
  if (first) {
    if (!first.hasAttribute("data-focus")) first.setAttribute("tabindex", "-1");
    first.focus({ preventScroll: true });
  }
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
      h("section", { class: "card" }, h("h1", {}, "The server did not answer"), h("p", { class: "status error", role: "alert" }, explain(err))),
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
