// Sizes and positions handed to the window operations are in logical pixels.
export class LogicalSize {
  constructor(
    public width: number,
    public height: number,
  ) {}
}

export class LogicalPosition {
  constructor(
    public x: number,
    public y: number,
  ) {}
}
