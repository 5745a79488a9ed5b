import { LoaderCircle } from "lucide-react";

export function Spinner({ size = 14 }: { size?: number }) {
  return <LoaderCircle className="norvane-spinner" width={size} height={size} aria-hidden="true" />;
}
