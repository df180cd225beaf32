// Reads one scripted model stream with the official client of its dialect and prints what the
// client made of it as one JSON object: node read_streams.mjs <chat|responses|anthropic> <base URL>
import OpenAI from "openai";
import Anthropic from "@anthropic-ai/sdk";

const [dialect, baseURL] = process.argv.slice(2);
const tools = [{ name: "bash", description: "Run a command", schema: { type: "object", properties: { command: { type: "string" } } } }];

async function chat() {
  const client = new OpenAI({ apiKey: "sk-sdk", baseURL, maxRetries: 0 });
  const stream = await client.chat.completions.create({
    model: "m1",
    messages: [{ role: "user", content: "list files" }],
    tools: tools.map((t) => ({ type: "function", function: { name: t.name, description: t.description, parameters: t.schema } })),
    stream: true,
    stream_options: { include_usage: true },
  });
  let text = "";
  const calls = [];
  let usage = null;
  let finish = null;
  for await (const chunk of stream) {
    if (chunk.usage) usage = chunk.usage;
    const choice = chunk.choices?.[0];
    if (!choice) continue;
    if (choice.finish_reason) finish = choice.finish_reason;
    if (choice.delta?.content) text += choice.delta.content;
    for (const d of choice.delta?.tool_calls ?? []) {
      calls[d.index] ??= { id: "", name: "", arguments: "" };
      if (d.id) calls[d.index].id = d.id;
      if (d.function?.name) calls[d.index].name = d.function.name;
      if (d.function?.arguments) calls[d.index].arguments += d.function.arguments;
    }
  }
  return { text, tool_calls: calls.filter(Boolean), usage, finish };
}

async function responses() {
  const client = new OpenAI({ apiKey: "sk-sdk", baseURL, maxRetries: 0 });
  const stream = await client.responses.create({
    model: "gpt-test",
    input: "list files",
    tools: tools.map((t) => ({ type: "function", name: t.name, description: t.description, parameters: t.schema, strict: false })),
    stream: true,
  });
  let text = "";
  let reasoning = "";
  const args = {};
  let completed = null;
  for await (const event of stream) {
    if (event.type === "response.output_text.delta") text += event.delta;
    if (event.type === "response.reasoning_summary_text.delta") reasoning += event.delta;
    if (event.type === "response.function_call_arguments.delta") args[event.output_index] = (args[event.output_index] ?? "") + event.delta;
    if (event.type === "response.completed") completed = event.response;
  }
  return { text, reasoning, streamed_arguments: args, status: completed?.status, usage: completed?.usage, id: completed?.id };
}

async function anthropic() {
  const client = new Anthropic({ apiKey: "sk-sdk", baseURL, maxRetries: 0 });
  const stream = client.messages.stream({
    model: "claude-test",
    max_tokens: 1024,
    messages: [{ role: "user", content: "list files" }],
    tools: tools.map((t) => ({ name: t.name, description: t.description, input_schema: t.schema })),
  });
  return await stream.finalMessage();
}

const readers = { chat, responses, anthropic };
try {
  const result = await readers[dialect]();
  process.stdout.write(JSON.stringify(result) + "\n");
} catch (e) {
  process.stdout.write(JSON.stringify({ error: String(e?.message ?? e) }) + "\n");
  process.exitCode = 1;
}
