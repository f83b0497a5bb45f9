// The sign-in view: a local password, or the identity provider.

import * as api from "../api.js";
import { field, h, statusLine } from "../dom.js";
import { explain } from "../messages.js";

export function renderLogin(ctx, notice) {
  const status = statusLine();
  const loginInput = h("input", { name: "login", autocomplete: "username", required: true, "data-focus": true });
  const passwordInput = h("input", { name: "password", type: "password", autocomplete: "current-password" });
  const submit = h("button", { type: "submit" }, "Sign in");

  const form = h(
    "form",
    { id: "login-form", class: "stack" },
    field("Login", loginInput),
    field("Password", passwordInput),
    h("div", { class: "actions" }, submit),
  );
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    status.clear();
    submit.disabled = true;
    try {
      await api.login(loginInput.value, passwordInput.value);
      passwordInput.value = "";
      await ctx.signedIn();
    } catch (err) {
      status.error(explain(err, { signIn: true }));
      submit.disabled = false;
      passwordInput.select();
    }
  });

  const oauth2 = h(
    "button",
    {
      type: "button",
      id: "oauth2-login",
      class: "secondary",
      onclick: () => {
        const back = location.pathname + location.search;
        if (back !== "/") sessionStorage.setItem(ctx.returnKey, back);
        location.assign("/OAuth2Login");
      },
    },
    "Sign in with the identity provider",
  );

  if (notice) status.error(notice);
  return h(
    "section",
    { class: "card narrow", id: "login" },
    h("h1", {}, "Sign in"),
    status.el,
    form,
    h("p", { class: "or" }, "or"),
    oauth2,
    h(
      "p",
      { class: "muted small" },
      "A password account is made by an administrator on the Users page first.",
    ),
  );
}
