// User administration: list, add (with a password), edit and delete. The
// server decides who may do this; a refusal is explained in words.

import * as api from "../api.js";
import { field, h, statusLine } from "../dom.js";
import { explain } from "../messages.js";

const TEXT_MEMBERS = ["login", "displayName", "name", "surname", "role", "idOAuth"];
const ROLES = ["ADMIN", "CLIENT"];
const COLUMNS = ["#", "Login", "Display name", "Name", "Role", "Identity provider id", "Actions"];

export function renderUsers(ctx) {
  const status = statusLine();
  const tbody = h("tbody");
  const table = h(
    "table",
    { id: "users-table", class: "cards", hidden: true },
    h("caption", { class: "visually-hidden" }, "Users"),
    h("thead", {}, h("tr", {}, COLUMNS.map((t) => h("th", { scope: "col" }, t)))),
    tbody,
  );
  const form = userForm(status);
  form.el.hidden = true;
  const refused = h(
    "p",
    { class: "muted", hidden: true },
    "Only administrators manage users. Your role is ",
    h("strong", {}, ctx.me.role || "none"),
    ".",
  );
  let users = [];

  function failed(err) {
    if (err.signedOut) ctx.signedOut(err);
    else status.error(explain(err));
  }

  async function reload() {
    try {
      users = (await api.listUsers()) || [];
    } catch (err) {
      table.hidden = true;
      form.el.hidden = true;
      refused.hidden = err.status !== 403;
      if (err.status === 403) status.clear();
      else failed(err);
      return;
    }
    table.hidden = false;
    form.el.hidden = false;
    tbody.replaceChildren(...users.map(row));
    if (users.length === 0) {
      tbody.append(h("tr", {}, h("td", { colspan: COLUMNS.length, class: "muted" }, "No users yet.")));
    }
  }

  function cell(label, ...content) {
    // Empty cells stay empty (no text node), so a phone's card leaves them out.
    return h("td", { "data-label": label }, ...content.filter((c) => c !== ""));
  }

  function row(user) {
    const own = user.id === ctx.me.id && user.login === ctx.me.login;
    const edit = h(
      "button",
      {
        type: "button",
        class: "secondary small",
        "data-action": "edit",
        "aria-label": `Edit ${user.login}`,
        onclick: () => form.edit(user),
      },
      "Edit",
    );
    const actions = [edit];
    if (own) {
      // Deleting oneself would end one's own administration at once.
      actions.push(h("span", { class: "muted small" }, "(you)"));
    } else {
      const del = h(
        "button",
        { type: "button", class: "danger small", "data-action": "delete", "aria-label": `Delete ${user.login}` },
        "Delete",
      );
      const cancel = h(
        "button",
        { type: "button", class: "secondary small", hidden: true, "aria-label": `Cancel deleting ${user.login}` },
        "Cancel",
      );
      // Deleting takes two clicks: the first one asks.
      del.addEventListener("click", async () => {
        if (!del.dataset.armed) {
          del.dataset.armed = "1";
          del.textContent = "Really delete?";
          del.setAttribute("aria-label", `Really delete ${user.login}?`);
          cancel.hidden = false;
          return;
        }
        status.clear();
        try {
          await api.deleteUser(user.id);
          status.ok(`User ${user.login} deleted.`);
          if (form.editing() === user.id) form.reset();
          await reload();
          form.focusFirst();
        } catch (err) {
          failed(err);
        }
      });
      cancel.addEventListener("click", () => {
        delete del.dataset.armed;
        del.textContent = "Delete";
        del.setAttribute("aria-label", `Delete ${user.login}`);
        cancel.hidden = true;
        del.focus();
      });
      actions.push(del, cancel);
    }
    return h(
      "tr",
      { "data-login": user.login, "data-id": user.id },
      cell("#", String(user.id ?? "")),
      cell("Login", user.login),
      cell("Display name", user.displayName || ""),
      cell("Name", [user.name, user.surname].filter(Boolean).join(" ")),
      cell("Role", user.role || h("span", { class: "muted" }, "none")),
      cell("Identity provider id", user.idOAuth || ""),
      cell("Actions", h("div", { class: "row-actions" }, actions)),
    );
  }

  form.onSubmit(async (id, body) => {
    status.clear();
    try {
      const saved = id ? await api.updateUser(id, body) : await api.addUser(body);
      status.ok(id ? `User ${saved.login} saved.` : `User ${saved.login} added as number ${saved.id}.`);
      form.reset();
      await reload();
      return true;
    } catch (err) {
      failed(err);
      return false;
    }
  });

  reload();
  return h("section", { class: "card wide", id: "users" }, h("h1", {}, "Users"), status.el, refused, table, form.el);
}

// One form for adding and for editing. An update replaces every text member,
// so the form always sends all of them; an empty password keeps the old one.
function userForm(status) {
  const inputs = {
    login: h("input", { name: "login", required: true, autocomplete: "off" }),
    password: h("input", { name: "password", type: "password", autocomplete: "new-password" }),
    displayName: h("input", { name: "displayName", autocomplete: "off" }),
    name: h("input", { name: "name", autocomplete: "off" }),
    surname: h("input", { name: "surname", autocomplete: "off" }),
    idOAuth: h("input", { name: "idOAuth", autocomplete: "off" }),
  };
  // The role is a choice of the known ones, or any other value typed in.
  const roleChoice = h(
    "select",
    { name: "roleChoice" },
    ROLES.map((r) => h("option", { value: r }, r)),
    h("option", { value: "other" }, "Other…"),
  );
  const otherRole = h("input", { name: "role", autocomplete: "off", "aria-label": "Other role" });
  const otherField = h("div", { class: "field", hidden: true }, h("label", { for: "user-other-role" }, "Other role"), otherRole);
  otherRole.id = "user-other-role";
  roleChoice.addEventListener("change", () => {
    otherField.hidden = roleChoice.value !== "other";
    unconfirm();
  });
  otherRole.addEventListener("input", unconfirm);

  const title = h("h2", {}, "Add a user");
  const submit = h("button", { type: "submit" }, "Add user");
  const cancel = h("button", { type: "button", class: "secondary", hidden: true }, "Cancel");
  const passwordHint = h("small", { class: "muted" }, "Needed for signing in with a password.");
  let editingId = 0;
  let confirmedEmptyRole = false;
  let handler = async () => true;

  const el = h(
    "form",
    { id: "user-form", class: "grid" },
    title,
    field("Login", inputs.login),
    h("div", { class: "field" }, h("label", { for: "user-password" }, "Password"), inputs.password, passwordHint),
    field("Role", roleChoice, "Access follows the role: ADMIN manages users, CLIENT uses the application."),
    otherField,
    field("Display name", inputs.displayName),
    field("Name", inputs.name),
    field("Surname", inputs.surname),
    field("Identity provider id", inputs.idOAuth),
    h("div", { class: "actions" }, submit, cancel),
  );
  inputs.password.id = "user-password";

  function role() {
    return roleChoice.value === "other" ? otherRole.value.trim() : roleChoice.value;
  }

  function setRole(value) {
    const known = ROLES.includes(value);
    roleChoice.value = known ? value : "other";
    otherRole.value = known ? "" : value || "";
    otherField.hidden = known;
  }

  function unconfirm() {
    if (!confirmedEmptyRole) return;
    confirmedEmptyRole = false;
    submit.textContent = editingId ? "Save" : "Add user";
  }

  function reset() {
    editingId = 0;
    el.reset();
    setRole("CLIENT");
    confirmedEmptyRole = false;
    title.textContent = "Add a user";
    submit.textContent = "Add user";
    passwordHint.textContent = "Needed for signing in with a password.";
    cancel.hidden = true;
  }

  function edit(user) {
    reset();
    editingId = user.id;
    for (const name of TEXT_MEMBERS) if (inputs[name]) inputs[name].value = user[name] || "";
    setRole(user.role || "");
    title.textContent = `Edit user ${user.login}`;
    submit.textContent = "Save";
    passwordHint.textContent = "Leave empty to keep the current password.";
    cancel.hidden = false;
    inputs.login.focus();
  }

  cancel.addEventListener("click", () => {
    reset();
    status.clear();
    inputs.login.focus();
  });
  el.addEventListener("submit", async (event) => {
    event.preventDefault();
    const body = {};
    for (const name of TEXT_MEMBERS) body[name] = name === "role" ? role() : inputs[name].value;
    if (body.role === "" && !confirmedEmptyRole) {
      // A user without a role gets none of the access that roles give: ask first.
      confirmedEmptyRole = true;
      submit.textContent = "Save without a role";
      status.error(
        `${body.login || "This user"} will have no role, and so no access that a role gives. ` +
          'Press "Save without a role" to go on, or choose a role.',
      );
      submit.focus();
      return;
    }
    if (inputs.password.value !== "" || !editingId) body.password = inputs.password.value;
    submit.disabled = true;
    try {
      await handler(editingId, body);
    } finally {
      submit.disabled = false;
    }
  });
  reset();

  return {
    el,
    reset,
    edit,
    editing: () => editingId,
    focusFirst: () => inputs.login.focus(),
    onSubmit(fn) {
      handler = fn;
    },
  };
}
