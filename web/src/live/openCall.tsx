import { webAppUrl } from "../api/webApp";

/** The End-call toast's "Open": the call's page on the web app, in the system browser. */
export function openCallAction(id: string) {
  return (
    <a data-button="" href={webAppUrl(`/calls/${encodeURIComponent(id)}`)} target="_blank" rel="noreferrer">
      Open
    </a>
  );
}
