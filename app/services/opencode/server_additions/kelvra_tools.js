// Tovira's own tools on the local OpenCode server: sending a file into the
// chat, speaking in a voice turn and proposing a project binding. The
// program writes this file into the server's configuration folder
// (plugins/) before it starts the server. The server loads it offline, so
// it uses nothing but the runtime's built-in modules.
//
// The tools never reach the cloud themselves: they leave entries in the
// project folder's .kelvra exchange folder, which the program sends on
// when the turn has ended, and they report what they queued in their
// result's metadata, which the program reads from the event stream.

import fs from "node:fs";
import path from "node:path";
import crypto from "node:crypto";

const SEND_FILE = "kelvra_send_file";
const SPEAK = "kelvra_speak";
const PROPOSE_PROJECT_BINDING = "kelvra_propose_project_binding";
const SPEECH_PURPOSES = ["question", "result", "error"];
const PROJECT_NAME_LIMIT = 200;
const PROJECT_PATH_LIMIT = 2048;

// The argument schemas the model sees.
const SCHEMAS = {
  [SEND_FILE]: {
    type: "object",
    properties: {
      path: {
        type: "string",
        description: "The file to send: a path relative to the project folder, or an absolute path.",
      },
      caption: {
        type: "string",
        description: "A short text shown with the file in the chat. Optional.",
      },
    },
    required: ["path"],
    additionalProperties: false,
  },
  [SPEAK]: {
    type: "object",
    properties: {
      text: {
        type: "string",
        description: "What to say to the user, one or two short sentences in the user's language.",
      },
      purpose: {
        type: "string",
        enum: SPEECH_PURPOSES,
        description: "question: you need the user's answer; result: the task is done; error: a blocking error.",
      },
    },
    required: ["text", "purpose"],
    additionalProperties: false,
  },
  [PROPOSE_PROJECT_BINDING]: {
    type: "object",
    properties: {
      project_path: {
        type: "string",
        description: "The absolute path of the project folder on this computer.",
      },
      project_name: {
        type: "string",
        description: "The project's name as the user knows it. Optional: the folder's name by default.",
      },
    },
    required: ["project_path"],
    additionalProperties: false,
  },
};

function text(value) {
  return typeof value === "string" ? value.trim() : "";
}

function entryId(prefix) {
  return `${prefix}_${Date.now().toString(36)}_${crypto.randomBytes(6).toString("hex")}`;
}

// A folder's entry appears whole or not at all: the manifest is written
// last, under another name first.
function writeManifest(folder, manifest) {
  const target = path.join(folder, "manifest.json");
  const temporary = `${target}.${process.pid}.tmp`;
  try {
    fs.writeFileSync(temporary, JSON.stringify(manifest, null, 2), "utf8");
    fs.renameSync(temporary, target);
  } catch (error) {
    fs.rmSync(temporary, { force: true });
    throw error;
  }
}

function exchangeFolder(directory, name) {
  return path.join(directory, ".kelvra", name);
}

function isInside(folder, candidate) {
  const relative = path.relative(folder, candidate);
  return relative !== "" && !relative.startsWith("..") && !path.isAbsolute(relative);
}

function sendFile(args, context) {
  const directory = context.directory;
  const given = text(args.path);
  if (!given) throw new Error("path is required");
  const file = path.resolve(directory, given);
  let stat;
  try {
    stat = fs.statSync(file);
  } catch {
    throw new Error(`file not found: ${given}`);
  }
  if (!stat.isFile()) throw new Error(`not a file: ${given}`);

  const fileName = path.basename(file);
  const id = entryId("file");
  const entry = path.join(exchangeFolder(directory, "outbox"), id);
  const manifest = { id, file_name: fileName };
  const caption = text(args.caption);
  if (caption) manifest.caption = caption;

  const root = fs.realpathSync(directory);
  const real = fs.realpathSync(file);
  fs.mkdirSync(entry, { recursive: true });
  try {
    if (isInside(root, real)) {
      // A file of the project is sent from where it is.
      manifest.source_path = path.relative(root, real).split(path.sep).join("/");
    } else {
      // A cloud workspace that may only shrink takes in no outside file.
      if (text(process.env.KELVRA_STORAGE_MODE).toLowerCase() === "cleanup_only")
        throw new Error("cloud storage is over capacity: only files inside the workspace can be sent");
      fs.copyFileSync(real, path.join(entry, fileName));
    }
    writeManifest(entry, manifest);
  } catch (error) {
    fs.rmSync(entry, { recursive: true, force: true });
    throw error;
  }
  return {
    title: fileName,
    output: `Queued ${fileName} for the user; it is delivered into the chat when this turn ends.`,
    metadata: { queued: true, outboxId: id, fileName },
  };
}

function speak(args) {
  const speechText = text(args.text);
  const purpose = text(args.purpose).toLowerCase();
  if (!speechText) throw new Error("text is required");
  if (!SPEECH_PURPOSES.includes(purpose))
    throw new Error(`purpose must be one of: ${SPEECH_PURPOSES.join(", ")}`);
  return {
    title: purpose,
    output: "The user hears this when the turn reaches it; keep the full answer in the chat reply too.",
    metadata: { accepted: true, speechText, purpose },
  };
}

function proposeProjectBinding(args, context) {
  const directory = context.directory;
  const given = text(args.project_path);
  if (!given) throw new Error("project_path is required");
  const projectPath = path.resolve(directory, given);
  let stat;
  try {
    stat = fs.statSync(projectPath);
  } catch {
    throw new Error(`folder not found: ${given}`);
  }
  if (!stat.isDirectory()) throw new Error(`not a folder: ${given}`);
  const projectName = text(args.project_name) || path.basename(projectPath);
  if (!projectName || projectName.length > PROJECT_NAME_LIMIT)
    throw new Error(`project_name must have 1 to ${PROJECT_NAME_LIMIT} characters`);
  if (projectPath.length > PROJECT_PATH_LIMIT)
    throw new Error(`project_path must have at most ${PROJECT_PATH_LIMIT} characters`);

  const id = entryId("proposal");
  const entry = path.join(exchangeFolder(directory, "binding-proposals"), id);
  fs.mkdirSync(entry, { recursive: true });
  try {
    writeManifest(entry, {
      tool: PROPOSE_PROJECT_BINDING,
      id,
      project_name: projectName,
      project_path: projectPath,
    });
  } catch (error) {
    fs.rmSync(entry, { recursive: true, force: true });
    throw error;
  }
  return {
    title: projectName,
    output: `Proposed binding this chat to ${projectPath}; the user confirms it in the app.`,
    metadata: { queued: true, proposalId: id, projectName, projectPath },
  };
}

function tool(description, execute) {
  // The model sees the schema set in "tool.definition" below.
  return { description, args: {}, execute: async (args, context) => execute(args ?? {}, context) };
}

export const KelvraTools = async () => ({
  tool: {
    [SEND_FILE]: tool(
      "Send a file to the user: it appears in the chat as a file message with the caption. " +
        "Use it whenever the user should receive a file you made or found.",
      sendFile,
    ),
    [SPEAK]: tool(
      "Say something aloud to the user in a voice call: one concise question, a completed result or a blocking error.",
      speak,
    ),
    [PROPOSE_PROJECT_BINDING]: tool(
      "Propose binding this chat to a project folder on this computer. The user confirms the binding in the app.",
      proposeProjectBinding,
    ),
  },
  "tool.definition": async (input, output) => {
    const schema = SCHEMAS[input.toolID];
    if (schema) output.jsonSchema = schema;
  },
});
