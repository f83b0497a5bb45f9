// The share form: a link that opens one address of the API on the caller's
// behalf for some days, optionally for reading only.

import * as api from "../api.js";
import { field, h, statusLine } from "../dom.js";
import { shareTarget } from "../share_target.js";

export function renderShare(ctx) {
  const status = statusLine();
  const suggestions = [`${location.origin}/api/common/WhoAmI`];
  if (ctx.me.isAdmin) suggestions.push(`${location.origin}/api/admin/users/`);

  const urlInput = h("input", {
    name: "url",
    type: "url",
    required: true,
    list: "share-suggestions",
    value: suggestions[suggestions.length - 1],
    autofocus: true,
  });
  const forInput = h("input", { name: "sharedfor", autocomplete: "off", placeholder: "who gets the link" });
  const daysInput = h("input", { name: "lifespan", type: "number", min: 1, step: 1, required: true, value: "7" });
  const readOnlyInput = h("input", { name: "readonly", type: "checkbox", checked: true });
  const submit = h("button", { type: "submit" }, "Create link");
  const result = h("div", { id: "share-result", class: "result", hidden: true });

  const form = h(
    "form",
    { id: "share-form", class: "stack" },
    field("URL", urlInput, "An address of this server's API; the link opens only that one."),
    h("datalist", { id: "share-suggestions" }, suggestions.map((s) => h("option", { value: s }))),
    field("For whom", forInput),
    field("Days", daysInput),
    field("Read only", readOnlyInput, "The link then works for GET requests only."),
    h("div", { class: "actions" }, submit),
  );

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    status.clear();
    result.hidden = true;
    let target;
    try {
      target = shareTarget(urlInput.value, location.origin);
    } catch (err) {
      status.error(err.message);
      return;
    }
    const days = Number(daysInput.value);
    if (!Number.isSafeInteger(days) || days < 1) {
      status.error("days must be a whole number of at least 1");
      return;
    }
    const request = {
      url: target.tokenUrl,
      sharedfor: forInput.value.trim(),
      lifespan: days,
      readonly: readOnlyInput.checked,
    };
    submit.disabled = true;
    try {
      const token = (await api.share(request)).trim();
      showResult(result, target.link(token), token, request);
    } catch (err) {
      if (err.signedOut) ctx.signedOut(err.message);
      else status.error(err.message);
    } finally {
      submit.disabled = false;
    }
  });

  return h("section", { class: "card", id: "share" }, h("h1", {}, "Share a link"), status.el, form, result);
}

function showResult(result, link, token, request) {
  const copied = h("span", { class: "muted", role: "status" });
  const copy = h(
    "button",
    {
      type: "button",
      class: "secondary small",
      onclick: async () => {
        try {
          await navigator.clipboard.writeText(link);
          copied.textContent = "Copied.";
        } catch {
          copied.textContent = "Copy it by hand.";
        }
      },
    },
    "Copy link",
  );
  const who = request.sharedfor ? ` for ${request.sharedfor}` : "";
  const days = request.lifespan === 1 ? "1 day" : `${request.lifespan} days`;
  result.replaceChildren(
    h("h2", {}, "Your link"),
    h(
      "p",
      {},
      `Opens ${request.url}${who} for ${days}`,
      request.readonly ? ", for reading only." : ", for reading and writing.",
    ),
    h("p", { class: "link" }, h("a", { id: "share-link", href: link, target: "_blank", rel: "noopener" }, link)),
    h("p", { class: "actions" }, copy, copied),
    h("details", {}, h("summary", {}, "Token"), h("code", { id: "share-token", class: "token" }, token)),
  );
  result.hidden = false;
}
