// A row of choices of which one is chosen: the connection mode, the sign-in method, the guest's
// two tabs.
export interface SegmentedProps<T extends string> {
  label?: string;
  // A class of the page's own beside the shared look.
  class?: string;
  value: T;
  options: [T, string][];
  onChoose(value: T): void;
}

export function Segmented<T extends string>({ label, class: own, value, options, onChoose }: SegmentedProps<T>) {
  return (
    <div class={own ? `segmented ${own}` : "segmented"} role="group" aria-label={label}>
      {options.map(([option, text]) => (
        <button type="button" key={option} aria-pressed={option === value} onClick={() => onChoose(option)}>
          {text}
        </button>
      ))}
    </div>
  );
}
