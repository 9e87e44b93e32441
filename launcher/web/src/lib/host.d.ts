// What the launcher's window adds to the page: the message handler "kel",
// answering each message with JSON text, and the page's delivery hook.
interface KelMessageHandler {
  postMessage(text: string): Promise<string>;
}

interface Window {
  webkit?: { messageHandlers?: { kel?: KelMessageHandler } };
  __kelHost?: { deliver(event: string, id: number, payload: string): void };
}
