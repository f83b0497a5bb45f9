// Who the signed-in user is, as the server's WhoAmI tells it.

import { h } from "../dom.js";

export function renderHome(ctx) {
  const me = ctx.me;
  const rows = [
    ["Login", me.login],
    ["Display name", me.displayName],
    ["Name", [me.name, me.surname].filter(Boolean).join(" ")],
    ["Role", me.role || "none"],
    // Access follows the role: the server's administrator role manages users.
    ["Manages users", me.isAdmin ? "yes, through the role" : "no"],
    ["User number", me.id],
    ["Identity provider id", me.idOAuth],
  ].filter(([, value]) => value !== undefined && value !== "");

  return h(
    "section",
    { class: "card", id: "me" },
    h("h1", {}, "Signed in as ", h("span", { id: "me-login" }, me.displayName || me.login)),
    h(
      "dl",
      { class: "facts" },
      rows.map(([name, value]) => [h("dt", {}, name), h("dd", { "data-fact": name }, String(value))]),
    ),
    h(
      "p",
      { class: "actions" },
      h("a", { href: "/share", "data-link": true, class: "button" }, "Share a link"),
      me.isAdmin ? h("a", { href: "/users", "data-link": true, class: "button secondary" }, "Manage users") : null,
    ),
  );
}
